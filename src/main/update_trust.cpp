#include "main/update_trust.h"

#include <utility>

namespace qm {
namespace {

UpdateServiceSettings& service_store() {
    static UpdateServiceSettings service;
    return service;
}

}  // namespace

const UpdateServiceSettings& program_update_service() { return service_store(); }

void set_program_update_service(UpdateServiceSettings service) { service_store() = std::move(service); }

UpdateSettings program_update_settings() {
    UpdateSettings settings;
    settings.service = program_update_service();
    return settings;
}

}  // namespace qm
