// Where the media source learns the frame pipe's token of its camera: the activation's
// attributes, which Frame Server fills from the attributes the receiver set on the camera (the
// documented route, as Microsoft's virtual-camera sample uses it). Nothing else is read.
#pragma once

#include <mfobjects.h>

#include "pipe/frame_pipe_token.h"

namespace velmo::source {

// Route none when the attribute is missing or holds no well-formed token.
pipe::TokenFound read_pipe_token(IMFAttributes* activation_attributes);

}  // namespace velmo::source
