#include "server/host_registry.h"

#include <sodium.h>

namespace qm::server {
namespace {

bool same(const Secret<32>& a, std::span<const std::uint8_t, 32> b) {
    return sodium_memcmp(a.data(), b.data(), 32) == 0;
}

}  // namespace

HostRegistry::AddOutcome HostRegistry::add(HostRegistration registration) {
    Slots& slots = numbers_[registration.number];
    AddOutcome in_use{Added::IdInUse, 0, {}, true};
    for (const auto& s : slots) {
        if (!s || s->registration.owner_token == registration.owner_token) continue;
        in_use.holders.push_back(s->registration.session);
        in_use.same_proof = in_use.same_proof && s->registration.proof == registration.proof;
    }
    if (!in_use.holders.empty()) return in_use;
    AddOutcome outcome;
    auto& slot = slots[registration.slot];
    if (slot) {
        outcome = {Added::Replaced, slot->registration.session};
        sessions_.erase(slot->registration.session);
    }
    sessions_[registration.session] = {registration.number, registration.slot};
    slot = Slot{std::move(registration), false};
    return outcome;
}

void HostRegistry::remove(std::uint64_t session) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    auto number = numbers_.find(it->second.first);
    if (number != numbers_.end()) {
        auto& slot = number->second[it->second.second];
        if (slot && slot->registration.session == session) slot.reset();
        bool empty = true;
        for (const auto& s : number->second) empty = empty && !s;
        if (empty) numbers_.erase(number);
    }
    sessions_.erase(it);
}

void HostRegistry::set_waiting(std::uint64_t session, bool waiting) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    auto number = numbers_.find(it->second.first);
    if (number == numbers_.end()) return;
    auto& slot = number->second[it->second.second];
    if (slot && slot->registration.session == session) slot->waiting = waiting;
}

HostRegistry::Lookup HostRegistry::find_for_viewer(std::string_view number,
                                                   std::span<const std::uint8_t, 32> proof) const {
    auto it = numbers_.find(number);
    if (it == numbers_.end()) {
        // Spend the comparison an existing number would cost.
        static const Secret<32> nothing;
        (void)same(nothing, proof);
        return {};
    }
    bool matched = false;
    std::optional<std::uint64_t> chosen;
    for (const auto& s : it->second) {
        if (!s) continue;
        const bool equal = same(s->registration.proof, proof);
        matched = matched || equal;
        if (equal && s->waiting && !chosen) chosen = s->registration.session;
    }
    if (!matched) return {};
    if (!chosen) return {Found::Busy, 0};
    return {Found::Waiting, *chosen};
}

bool HostRegistry::listed(std::string_view number, std::span<const std::uint8_t, 32> proof) const {
    auto it = numbers_.find(number);
    bool matched = false;
    if (it == numbers_.end()) {
        static const Secret<32> nothing;
        (void)same(nothing, proof);
        return false;
    }
    for (const auto& s : it->second)
        if (s) matched = same(s->registration.proof, proof) || matched;
    return matched;
}

}  // namespace qm::server
