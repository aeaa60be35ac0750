#ifndef RANVELT_EMULATED_MACHINE_SCENENAMES_H
#define RANVELT_EMULATED_MACHINE_SCENENAMES_H

// The rig's preset scenes by the short names the machine's scripts use:
// wall100, box, tilted, steps (ScenePresets() order).

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Scene.h"

inline std::optional<Scene> SceneNamed(const std::string& name) {
  static const char* const kNames[] = {"wall100", "box", "tilted", "steps"};
  const std::vector<Scene> presets = ScenePresets();
  for (std::size_t i = 0; i < presets.size() && i < std::size(kNames); ++i) {
    if (name == kNames[i]) return presets[i];
  }
  return std::nullopt;
}

#endif
