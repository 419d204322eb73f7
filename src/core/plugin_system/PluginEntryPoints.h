#pragma once

// The C entry points of a protocol plug-in library. A library includes this header and defines
// whichever of the four functions it offers; the plug-in host looks each up by name and treats a
// missing one as "not offered" (a missing version function as version 1).
//
// Each factory returns an object made with plain `new`, or null. The host takes it over and
// deletes it through the interface's virtual destructor before it closes the library, so the
// library never deletes it itself.

#include "core/plugin_system/IProtocolPlugin.h"

namespace quarnel::core::plugin_system {

// The only version the host accepts.
inline constexpr int kPluginAbiVersion = 1;

inline constexpr char kAbiVersionSymbol[] = "quarnel_plugin_abi_version";
inline constexpr char kCreateProtocolPluginSymbol[] = "quarnel_create_protocol_plugin";
inline constexpr char kCreateFramerPluginSymbol[] = "quarnel_create_framer_plugin";
inline constexpr char kCreateMapperPluginSymbol[] = "quarnel_create_mapper_plugin";

using AbiVersionFunction = int (*)();
using CreateProtocolPluginFunction = IProtocolPlugin* (*)();
using CreateFramerPluginFunction = IProtocolFramerPlugin* (*)();
using CreateMapperPluginFunction = IProtocolMapperPlugin* (*)();

} // namespace quarnel::core::plugin_system

// Exported even when a library is built with hidden visibility.
#define QUARNEL_PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {
QUARNEL_PLUGIN_EXPORT int quarnel_plugin_abi_version();
QUARNEL_PLUGIN_EXPORT quarnel::core::plugin_system::IProtocolPlugin* quarnel_create_protocol_plugin();
QUARNEL_PLUGIN_EXPORT quarnel::core::plugin_system::IProtocolFramerPlugin* quarnel_create_framer_plugin();
QUARNEL_PLUGIN_EXPORT quarnel::core::plugin_system::IProtocolMapperPlugin* quarnel_create_mapper_plugin();
}
