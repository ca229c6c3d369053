// The main of test programs that use Media Foundation: COM (multithreaded, as on the decoder
// thread) and MFStartup around the tests.
#include <windows.h>

#include <mfapi.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    MFStartup(MF_VERSION, MFSTARTUP_FULL);
    const int result = RUN_ALL_TESTS();
    MFShutdown();
    CoUninitialize();
    return result;
}
