/*
 * Plays a web browser dialog that is never displayed, as a small state machine. Initialize moves
 * it from None to Initialized, Open to Running, the next UpdateStatus to Finished, and Terminate
 * back to None; from Finished it can be opened again without a new Initialize. A second flag marks
 * the common dialog as in use from Initialize to Terminate. The remaining exports only log a line
 * and return 0.
 */
#include "core/libraries/web_browser_dialog/web_browser_dialog.h"

#include <atomic>

#include "common/gpu_log.h"
#include "common/nid.h"
#include "gpu/shim/gpu_bridge.h"

namespace Libraries::WebBrowserDialog {

namespace {

constexpr char kLibrary[] = "libSceWebBrowserDialog";
constexpr char kLogClass[] = "Lib.WebBrowserDialog";
// Indexed by the numeric value of WebBrowserDialogStatus, so the order must follow that enum.
constexpr const char* kStatusNames[] = {"NONE", "INITIALIZED", "RUNNING", "FINISHED"};

// The game drives the dialog from one thread; atomics keep a stray reader well-defined.
std::atomic<WebBrowserDialogStatus> g_status{WebBrowserDialogStatus::None};
// Set and cleared along with g_status, so it stays set through Running and Finished.
std::atomic<bool> g_common_dialog_in_use{false};

void log_line(GpuLogLevel level, const char* function, std::string_view message) {
    if (GpuLogFilter(kLogClass, level)) {
        GpuLogWrite(kLogClass, level, __FILE__, __LINE__, function, message);
    }
}

void stub_line(const char* function) {
    log_line(GpuLogLevel::Error, function, "(STUBBED) called");
}

const char* status_name(WebBrowserDialogStatus status) {
    return kStatusNames[static_cast<int32_t>(status)];
}

// Reports whether a dialog is running but changes nothing: after a successful close the status is
// still Running until UpdateStatus or Terminate moves it on.
int32_t close_dialog() {
    stub_line("sceWebBrowserDialogClose");
    return g_status.load() == WebBrowserDialogStatus::Running ? 0 : kWebBrowserErrorNotRunning;
}

} // namespace

int32_t sceWebBrowserDialogInitialize() {
    // The order of the tests fixes the answer: without the common dialog system the result is
    // kWebBrowserErrorNotSystemInitialized, whatever the state of this dialog.
    if (!duskrend_gpu_common_dialog_initialized()) {
        return kWebBrowserErrorNotSystemInitialized;
    }
    if (g_status.load() != WebBrowserDialogStatus::None) {
        log_line(GpuLogLevel::Error, "sceWebBrowserDialogInitialize", "already initialized");
        return kWebBrowserErrorAlreadyInitialized;
    }
    if (g_common_dialog_in_use.load()) {
        return kWebBrowserErrorBusy;
    }
    g_status.store(WebBrowserDialogStatus::Initialized);
    g_common_dialog_in_use.store(true);
    return 0;
}

int32_t sceWebBrowserDialogOpen(const void* param) {
    const WebBrowserDialogStatus status = g_status.load();
    // Finished is allowed so that the dialog can be opened repeatedly; opening it while Running is
    // refused like a missing initialisation.
    if (status != WebBrowserDialogStatus::Initialized && status != WebBrowserDialogStatus::Finished) {
        log_line(GpuLogLevel::Info, "sceWebBrowserDialogOpen", "called without initialize");
        return kWebBrowserErrorInvalidState;
    }
    stub_line("sceWebBrowserDialogOpen");
    g_status.store(WebBrowserDialogStatus::Running);
    return 0;
}

int32_t sceWebBrowserDialogUpdateStatus() {
    WebBrowserDialogStatus status = g_status.load();
    // The filter is asked here as well as in log_line, to spare the formatting when Trace is off.
    // The line shows the status before the step below, so it can say RUNNING while the call
    // returns Finished.
    if (GpuLogFilter(kLogClass, GpuLogLevel::Trace)) {
        log_line(GpuLogLevel::Trace, "sceWebBrowserDialogUpdateStatus",
                 fmt::format("called status={}", status_name(status)));
    }
    // Nothing is shown, so a running dialog is over as soon as the game looks.
    if (status == WebBrowserDialogStatus::Running) {
        status = WebBrowserDialogStatus::Finished;
        g_status.store(status);
    }
    return static_cast<int32_t>(status);
}

// Only reads the status. A game that polls this without calling UpdateStatus keeps seeing Running.
int32_t sceWebBrowserDialogGetStatus() {
    const WebBrowserDialogStatus status = g_status.load();
    if (GpuLogFilter(kLogClass, GpuLogLevel::Trace)) {
        log_line(GpuLogLevel::Trace, "sceWebBrowserDialogGetStatus",
                 fmt::format("called status={}", status_name(status)));
    }
    return static_cast<int32_t>(status);
}

int32_t sceWebBrowserDialogClose() {
    return close_dialog();
}

int32_t sceWebBrowserDialogTerminate() {
    // Calls close_dialog for its log line alone; the result is dropped, and the reset below
    // happens for a running dialog too.
    if (g_status.load() == WebBrowserDialogStatus::Running) {
        close_dialog();
    }
    if (g_status.load() == WebBrowserDialogStatus::None) {
        return kWebBrowserErrorNotInitialized;
    }
    g_status.store(WebBrowserDialogStatus::None);
    g_common_dialog_in_use.store(false);
    return 0;
}

// The list is expanded twice: here each entry becomes a function that logs its symbol and returns
// 0, and in RegisterLib each entry becomes an add call. A new entry in the list is therefore both
// defined and registered.
#define WEB_BROWSER_STUB(function, symbol)                                                         \
    int32_t function() {                                                                           \
        stub_line(symbol);                                                                         \
        return 0;                                                                                  \
    }
#include "core/libraries/web_browser_dialog/web_browser_dialog_exports.inc"
#undef WEB_BROWSER_STUB

// Written out by hand because it is registered under another library name and a ready-made
// identifier, while the list entries all go through add with kLibrary.
int32_t Func_F2BE042771625F8C() {
    stub_line("Func_F2BE042771625F8C");
    return 0;
}

void RegisterLib(HleSymbolResolver* resolver) {
    // Turns the symbol name into its identifier and fills in the arguments that are the same for
    // all named exports.
    const auto add = [&](const char* symbol, const char* library, void* function) {
        LibraryRegistrar(resolver, nid_from_symbol_name(symbol).c_str(), library, kLibrary, 0,
                         function);
    };
    add("sceWebBrowserDialogClose", kLibrary, reinterpret_cast<void*>(&sceWebBrowserDialogClose));
    add("sceWebBrowserDialogGetStatus", kLibrary,
        reinterpret_cast<void*>(&sceWebBrowserDialogGetStatus));
    add("sceWebBrowserDialogInitialize", kLibrary,
        reinterpret_cast<void*>(&sceWebBrowserDialogInitialize));
    add("sceWebBrowserDialogOpen", kLibrary, reinterpret_cast<void*>(&sceWebBrowserDialogOpen));
    add("sceWebBrowserDialogTerminate", kLibrary,
        reinterpret_cast<void*>(&sceWebBrowserDialogTerminate));
    add("sceWebBrowserDialogUpdateStatus", kLibrary,
        reinterpret_cast<void*>(&sceWebBrowserDialogUpdateStatus));
#define WEB_BROWSER_STUB(function, symbol) add(symbol, kLibrary, reinterpret_cast<void*>(&function));
#include "core/libraries/web_browser_dialog/web_browser_dialog_exports.inc"
#undef WEB_BROWSER_STUB
    // Known only by its NID: these 8 bytes, not the hash of a name.
    LibraryRegistrar(resolver, "8r4EJ3FiX4w", "libSceWebBrowserDialogLimited", kLibrary, 0,
                     reinterpret_cast<void*>(&Func_F2BE042771625F8C));
}

// Clears both values together; a leftover in-use flag would make the next Initialize answer
// kWebBrowserErrorBusy.
void ResetForTest() {
    g_status.store(WebBrowserDialogStatus::None);
    g_common_dialog_in_use.store(false);
}

} // namespace Libraries::WebBrowserDialog
