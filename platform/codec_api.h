// __uuidof(ICodecAPI) for ComPtr::As: MinGW-w64 binds it only in icodecapi.h, which clashes with
// strmif.h. Held against the SDK's strmif.h by tests/platform.
#pragma once

#include <strmif.h>

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(ICodecAPI, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda)
#endif
