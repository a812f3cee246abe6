#pragma once
// Which hosts are registered under which number, and the pairing decisions made from that:
// a number holds up to three slots (0, 1, 2) that belong to one owner token. Sessions are
// named by the server's own ids; the registry keeps the proofs and tokens and compares them in
// constant time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.h"

namespace qm::server {

inline constexpr std::size_t kHostSlots = 3;

struct HostRegistration {
    std::string number;
    std::uint8_t slot = 0;  // below kHostSlots
    Secret<32> owner_token;
    Secret<32> proof;  // the host's access proof of its number
    std::uint64_t session = 0;
};

class HostRegistry {
public:
    enum class Added {
        Registered,  // a new registration
        Replaced,    // the same owner's earlier registration of this slot was replaced
        IdInUse,     // another owner holds the number: nothing changed
    };
    struct AddOutcome {
        Added result = Added::Registered;
        std::uint64_t replaced_session = 0;  // for Replaced
        // For IdInUse: the other owner's registrations, and whether each has the same access
        // proof (the same PC's host started anew proves the same key with a new owner token).
        std::vector<std::uint64_t> holders;
        bool same_proof = false;
    };

    // Registers a slot; it takes no viewer until set_waiting(true).
    AddOutcome add(HostRegistration registration);

    // Removes the registration of session, if it is still the registered one.
    void remove(std::uint64_t session);

    // Whether session takes a viewer now (registered and not paired).
    void set_waiting(std::uint64_t session, bool waiting);

    enum class Found { NoMatch, Busy, Waiting };
    struct Lookup {
        Found result = Found::NoMatch;
        std::uint64_t session = 0;  // for Waiting
    };

    // A viewer's lookup: NoMatch for an unknown number and for a proof that matches no slot
    // (the two cannot be told apart), Busy when every slot whose proof matches is paired, else
    // the waiting slot with the lowest index.
    Lookup find_for_viewer(std::string_view number, std::span<const std::uint8_t, 32> proof) const;

    // True when a registration of number has this proof.
    bool listed(std::string_view number, std::span<const std::uint8_t, 32> proof) const;

    bool registered(std::string_view number) const { return numbers_.contains(number); }

    std::size_t size() const { return sessions_.size(); }

private:
    struct Slot {
        HostRegistration registration;
        bool waiting = false;
    };
    using Slots = std::array<std::optional<Slot>, kHostSlots>;

    std::map<std::string, Slots, std::less<>> numbers_;
    std::map<std::uint64_t, std::pair<std::string, std::uint8_t>> sessions_;
};

}  // namespace qm::server
