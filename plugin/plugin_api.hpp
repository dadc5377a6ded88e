#pragma once
// The host side of the native plugin interface: the table check every library
// must pass, the tail-slot rule, point conversion, status words, descriptor
// copies and the host callback table handed to every backend.
// Threads: everything here is pure or reentrant; the host callbacks may be
// called by a plugin from any thread, until the process ends, also from a
// signal handler, and take no lock of a controller. A callback never waits
// for a lock its own thread may hold: one made on a thread inside the log or
// inside another callback, or from what may be a signal handler, is queued
// without lock or allocation and run by the "plugin-log" thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/laser_point.hpp"
#include "orvane_plugin_api.h"
#include "plugin/host_controllers.hpp"

namespace orvane::plugin {

// The empty text when the table may be used, else the message of the first
// check that failed. Reads no slot the table's struct_size does not cover and
// calls no slot but the two setting definition slots. A table that passes is
// remembered with its library (rememberPluginLibrary).
std::string validatePluginApi(const orvane_plugin_api* api);

// Tail slots: null when the slot does not exist (struct_size does not cover
// all 8 of its bytes) or is null. The host reads tail slots only through these.
decltype(orvane_plugin_api::get_setting_count) settingCountSlot(const orvane_plugin_api* api);
decltype(orvane_plugin_api::get_setting_definition) settingDefinitionSlot(const orvane_plugin_api* api);
decltype(orvane_plugin_api::set_plugin_setting) pluginSettingSlot(const orvane_plugin_api* api);
decltype(orvane_plugin_api::set_controller_setting) controllerSettingSlot(const orvane_plugin_api* api);

// Both frame slots present: every controller of the plugin streams frames.
bool usesFrameTransport(const orvane_plugin_api* api);

// Resizes `out` to the input's length and converts point by point.
void toPluginPoints(const std::vector<core::LaserPoint>& in, std::vector<orvane_plugin_point>& out);
orvane_plugin_point toPluginPoint(const core::LaserPoint& point);

// The code word ("disconnected") and the user text ("internal error") of a status.
std::string_view pluginStatusCode(std::int32_t status);
std::string_view pluginStatusText(std::int32_t status);

// The host's copy of a reported descriptor: NULs forced into the last byte of
// id, display_name and host (an id of 128 bytes reads as its first 127);
// plugin_data_size at most 64.
orvane_controller_desc copyControllerDesc(const orvane_controller_desc& reported);
// A controller id ends within its array: at most 127 bytes.
inline constexpr std::size_t kMaxControllerIdBytes = sizeof(orvane_controller_desc::id) - 1;
// False, with one error line per plugin and controller name, for a descriptor
// whose id is empty (the key plugin-wide settings use); such a controller is
// left out.
bool usableControllerId(const std::string& pluginId, const orvane_controller_desc& descriptor);
inline constexpr std::size_t kMaxRefusedIdsNamed = 256;
// availability 1, 2 or 3 as given; anything else 0.
int descriptorAvailability(const orvane_controller_desc& descriptor);
// A char array read up to its first NUL (at most its size), made safe to
// show (safePluginText).
std::string descriptorText(const char* text, std::size_t capacity);
// A plugin's text made safe to show; null reads as empty.
std::string pluginText(const char* text);

// The `found` function of discover: appends a copy to the
// std::vector<orvane_controller_desc> behind `user`; null arguments are ignored.
extern "C" void collectControllerDesc(void* user, const orvane_controller_desc* descriptor);

// The host callbacks, and the one static table that carries them. They may be
// called from any thread until the process ends, also after main returned:
// nothing they reach is ever destroyed, or they stop acting first.
//
// `log` tells the calling plugin by the library its call came from (the
// return address, in the plugin code ranges) and keeps a budget per plugin: at most
// kHostLogLinesPerSecond info lines and, apart from them,
// kHostErrorLinesPerSecond error lines a second, so a chatty plugin neither
// drowns another one nor its own errors. The lines past a budget are counted,
// and the count, naming the plugin ("Plugin <id>: N log lines left out (more
// than 10 a second)"; error lines "N error lines left out"), is written once
// its second has ended: by the next line of any plugin, else by the
// "plugin-log" thread (started when the host table is first handed out, or
// at the first callback), which waits for the window's end. A call
// from a library no loaded plugin came from, or from more plugins than
// kMaxPluginsLogged, shares one budget named "(unknown)".
//
// A callback that cannot run where it is made (the thread is inside the log
// or inside another callback, or a signal other than the stop signals is
// blocked on it, as while its handler runs) waits in a ring of
// kDeferredCalls: the "plugin-log" thread runs it a moment later, in order,
// a text cut at kDeferredTextBytes. Past that many waiting, calls are left
// out and their number written once they could run again. `found` in such
// a place leaves its controller out (the next discovery asks again).
//
// `report_latency` and `report_error` act only on a controller alive now
// (host_controllers.hpp); any other pointer is ignored. `report_error` cuts
// its code to kEventCodeMaxBytes. Their texts are made safe to show.
inline constexpr std::uint32_t kHostLogLinesPerSecond = 10;
inline constexpr std::uint32_t kHostErrorLinesPerSecond = 10;
inline constexpr std::size_t kMaxPluginsLogged = 64;
inline constexpr std::size_t kEventCodeMaxBytes = 64;
inline constexpr std::size_t kDeferredCalls = 256;
inline constexpr std::size_t kDeferredTextBytes = 480;
extern "C" void hostLog(std::int32_t level, const char* text);
extern "C" void hostReportLatency(void* hostController, std::int64_t nanoseconds);
extern "C" void hostReportError(void* hostController, const char* code, const char* message);

// A library whose table passed validatePluginApi (which calls this) joins
// the plugin code ranges (containment/plugin_code_ranges.hpp), so that `log`
// can name the plugin its lines come from, unless it is there already (the
// loader remembers each library as it opens it). A table in the host's own
// image is not remembered.
void rememberPluginLibrary(const orvane_plugin_api* api);
const orvane_host_api* hostApi();

}  // namespace orvane::plugin
