#pragma once
// Whether the window animates. Linux has no desktop-wide switch for animations inside windows,
// so the environment variable QUILLMARCH_ANIMATIONS stands in for it: "0" turns animation off
// (tests and screenshots do, for frames that do not depend on timing); any other value, or none,
// leaves it on.

namespace qm {

inline constexpr const char* kAnimationVariable = "QUILLMARCH_ANIMATIONS";

// Read once per process, on first use; later changes of the variable take effect at the next
// start.
bool client_area_animation_enabled();

// The same rule applied to a value of the variable (null when it is not set).
bool animation_setting_from(const char* value);

}  // namespace qm
