// The check the start sequence makes before asking Windows for the camera: the registered
// source, loaded in this process through COM, offers every interface and exactly the media
// type Camera Frame Server will use. Every check is logged; all failures are named together.
#pragma once

#include <windows.h>

#include <mfidl.h>

#include <string>
#include <vector>

#include "diagnostics/structured_log.h"

namespace velmo::windows {

// True when the contract holds, else false with the text naming every failure.
bool probe_source_contract(StructuredLog& log, std::string& error);
// Appends the media-type failures of the source ("<name> (0x...)").
void check_media_type_contract(IMFMediaSource* source, StructuredLog& log,
                               std::vector<std::string>& failures);
// One "virtual_camera_media_type_attribute" record per attribute.
void log_media_type_attributes(StructuredLog& log, IMFMediaType* type);

}  // namespace velmo::windows
