// SPDX-License-Identifier: MIT
#include "web_calls.h"

#include <emscripten/emscripten.h>

#include <exception>
#include <new>

#include "failure.h"
#include "memory_files.h"
#include "text.h"
#include "wpg_host.h"

namespace wpgweb {

// Gives an entry's work a heap-allocated call to fill and turns what it throws into a message, so
// that failures derived from std::exception do not reach the caller. The record's pointers are set
// last, on success and failure alike, and hold until wpgRelease.
WebCall* runCall(const std::function<void(WebCall&)>& work) {
    WebCall* call = new (std::nothrow) WebCall;
    if (call == nullptr) return nullptr;
    try {
        wpgtool::startModule();
        work(*call);
        // Reached only if work returns; otherwise ok keeps its initial 0.
        call->record.ok = 1;
    } catch (const wpgtool::Failure& failure) {
        call->message = failure.reason();
    } catch (const std::bad_alloc&) {
        call->message = "out of memory";
    } catch (const std::exception& other) {
        call->message = other.what();
    }
    memoryfiles::take(wpgtool::pathToUtf16(InputName));
    memoryfiles::take(wpgtool::pathToUtf16(OutputName));
    WebResult& record = call->record;
    // Taken only now, because growing a string or vector can move its storage.
    record.message = call->message.c_str();
    record.paletteCount = static_cast<int32_t>(call->palette.size() / 3);
    record.palette = call->palette.data();
    record.data = call->data.data();
    record.dataSize = static_cast<uint32_t>(call->data.size());
    return call;
}

}  // namespace wpgweb

extern "C" {

// The call must not be null, so a caller checks runCall's result first.
EMSCRIPTEN_KEEPALIVE const wpgweb::WebResult* wpgRecord(const wpgweb::WebCall* call) { return &call->record; }

EMSCRIPTEN_KEEPALIVE void wpgRelease(wpgweb::WebCall* call) { delete call; }

}  // extern "C"
