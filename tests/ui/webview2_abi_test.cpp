// Microsoft's WebView2.h as MinGW-w64 compiles it, against the documented slot orders: every
// method the UI calls is called on an object whose table entries record their own index (x64
// callers clean up, so an entry may ignore its arguments), the value types have the documented
// sizes, and __uuidof gives the header's IIDs.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <utility>

#include "platform/webview2.h"

namespace {

// Shared by all table entries and slot_of; -1 means that no entry has run since the last reset.
int last_slot = -1;

// Each N makes a separate function that knows its own number, so the table needs no other
// bookkeeping.
template <int N>
HRESULT STDMETHODCALLTYPE entry() {
    last_slot = N;
    return S_OK;
}

// Expands the sequence so that element i holds entry<i>; position in the table and recorded number
// therefore agree.
template <int... N>
constexpr std::array<void*, sizeof...(N)> entries(std::integer_sequence<int, N...>) {
    return {reinterpret_cast<void*>(&entry<N>)...};
}

// A COM object begins with a pointer to its function table, and that pointer is all a virtual call
// reads from the object, so this one field is enough to stand in for it.
struct SlotProbe {
    const void* const* table;
};
// The size must stay above the highest slot called, which is 71 here; a call beyond the end would
// jump to whatever lies behind the table. It is const and not constexpr because reinterpret_cast
// is not allowed in a constant expression.
const auto kTable = entries(std::make_integer_sequence<int, 80>{});

// The result is good only for calls through the table, since there is no real object behind it.
// Null arguments are fine because the entries never read them.
template <class Interface>
Interface* probe() {
    static SlotProbe object{kTable.data()};
    return reinterpret_cast<Interface*>(&object);
}

template <class Call>
int slot_of(Call&& call) {
    // Reset before each call, so a call that misses the table reports -1 and not the previous
    // slot.
    last_slot = -1;
    call();
    return last_slot;
}

TEST(WebView2Abi, EverySlotWeCallIsTheDocumentedOne) {
    auto* environment = probe<ICoreWebView2Environment>();
    EXPECT_EQ(slot_of([&] { environment->CreateCoreWebView2Controller(nullptr, nullptr); }), 3);

    // The derived interface is used so that inherited slots and those it adds, such as 27, are
    // checked on one table.
    auto* controller = probe<ICoreWebView2Controller2>();
    EXPECT_EQ(slot_of([&] { controller->put_IsVisible(TRUE); }), 4);
    EXPECT_EQ(slot_of([&] { controller->put_Bounds(RECT{}); }), 6);
    EXPECT_EQ(slot_of([&] { controller->Close(); }), 24);
    EXPECT_EQ(slot_of([&] { controller->get_CoreWebView2(nullptr); }), 25);
    EXPECT_EQ(slot_of([&] { controller->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{}); }), 27);

    // Slots 60, 67 and 71 belong to three interfaces joined by inheritance, so one method missing
    // from an earlier interface would shift every later number.
    auto* webview = probe<ICoreWebView2_3>();
    EventRegistrationToken token{};
    EXPECT_EQ(slot_of([&] { webview->get_Settings(nullptr); }), 3);
    EXPECT_EQ(slot_of([&] { webview->get_Source(nullptr); }), 4);
    EXPECT_EQ(slot_of([&] { webview->Navigate(L""); }), 5);
    EXPECT_EQ(slot_of([&] { webview->add_NavigationStarting(nullptr, &token); }), 7);
    EXPECT_EQ(slot_of([&] { webview->remove_NavigationStarting(token); }), 8);
    EXPECT_EQ(slot_of([&] { webview->PostWebMessageAsJson(L""); }), 32);
    EXPECT_EQ(slot_of([&] { webview->add_WebMessageReceived(nullptr, &token); }), 34);
    EXPECT_EQ(slot_of([&] { webview->remove_WebMessageReceived(token); }), 35);
    EXPECT_EQ(slot_of([&] { webview->add_NewWindowRequested(nullptr, &token); }), 44);
    EXPECT_EQ(slot_of([&] { webview->remove_NewWindowRequested(token); }), 45);
    EXPECT_EQ(slot_of([&] { webview->remove_WindowCloseRequested(token); }), 60);
    EXPECT_EQ(slot_of([&] { webview->get_Environment(nullptr); }), 67);
    EXPECT_EQ(slot_of([&] {
                  webview->SetVirtualHostNameToFolderMapping(
                      L"", L"", COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_DENY_CORS);
              }),
              71);

    auto* settings = probe<ICoreWebView2Settings>();
    // These setters share one signature, so they fit in a table of member pointers. The slots are
    // even because each property's getter comes directly before its setter, from slot 3 on.
    const std::pair<int, HRESULT (STDMETHODCALLTYPE ICoreWebView2Settings::*)(BOOL)> puts[] = {
        {4, &ICoreWebView2Settings::put_IsScriptEnabled},
        {6, &ICoreWebView2Settings::put_IsWebMessageEnabled},
        {10, &ICoreWebView2Settings::put_IsStatusBarEnabled},
        {12, &ICoreWebView2Settings::put_AreDevToolsEnabled},
        {14, &ICoreWebView2Settings::put_AreDefaultContextMenusEnabled},
        {16, &ICoreWebView2Settings::put_AreHostObjectsAllowed},
        {18, &ICoreWebView2Settings::put_IsZoomControlEnabled},
    };
    // Calling a virtual method through a member pointer still goes through the object's table, so
    // the slot is recorded as in a direct call.
    for (const auto& [slot, put] : puts) EXPECT_EQ(slot_of([&] { (settings->*put)(FALSE); }), slot);

    auto* message = probe<ICoreWebView2WebMessageReceivedEventArgs>();
    EXPECT_EQ(slot_of([&] { message->get_Source(nullptr); }), 3);
    EXPECT_EQ(slot_of([&] { message->TryGetWebMessageAsString(nullptr); }), 5);
    auto* navigation = probe<ICoreWebView2NavigationStartingEventArgs>();
    EXPECT_EQ(slot_of([&] { navigation->get_Uri(nullptr); }), 3);
    EXPECT_EQ(slot_of([&] { navigation->put_Cancel(TRUE); }), 8);
    auto* window = probe<ICoreWebView2NewWindowRequestedEventArgs>();
    EXPECT_EQ(slot_of([&] { window->put_Handled(TRUE); }), 6);

    // Both types are passed by value above, so a different size could change how the argument
    // reaches the real method.
    EXPECT_EQ(sizeof(COREWEBVIEW2_COLOR), 4u);
    EXPECT_EQ(sizeof(EventRegistrationToken), 8u);
    // QueryInterface finds an interface by this value alone, so a wrong digit would compile and
    // fail only at run time.
    EXPECT_EQ(__uuidof(ICoreWebView2Controller),
              (GUID{0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}}));
}

}  // namespace
