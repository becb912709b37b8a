// The model's settings file, which every capability switch reads.
#pragma once

namespace kest {

inline constexpr const char *kModelSettingsPath = "/etc.defaults/kestinfo.conf";

}  // namespace kest
