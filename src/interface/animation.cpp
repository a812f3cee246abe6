#include "interface/animation.h"

#include <cstdlib>
#include <cstring>

namespace qm {

bool animation_setting_from(const char* value) { return value == nullptr || std::strcmp(value, "0") != 0; }

bool client_area_animation_enabled() {
    static const bool enabled = animation_setting_from(std::getenv(kAnimationVariable));
    return enabled;
}

}  // namespace qm
