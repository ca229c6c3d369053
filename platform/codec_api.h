// ICodecAPI (strmif.h) for ComPtr::As and __uuidof: MinGW-w64 declares its IID for __uuidof only
// in icodecapi.h, which clashes with strmif.h. IID {901DB4C7-31CE-41A2-85DC-8FA0BF41B8DA}.
#pragma once

#include <strmif.h>

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(ICodecAPI, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda)
#endif
