// SPDX-License-Identifier: MIT
#include "json_stream.h"

#include "console.h"
#include "text.h"

namespace wpgtool {
namespace {

// Every string the tool writes is UTF-8 (names go through setFileName), so
// the replacement never shows; it keeps a stray byte from ending the run.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

void setFileName(Json& object, const std::string& path) {
    object["file"] = replacingInvalidUtf8(path);
    if (!isValidUtf8(path)) object["fileBase64"] = base64Of(path);
}

// Separators go before a member, not after it, because the stream can't know which member is the
// last. With one object open that already has a member, the key "b" writes a comma, a newline, two
// spaces and "b": with a space after it.
void JsonStream::beginMember(const std::string* key) {
    if (!open_.empty()) {
        out_.write(open_.back().empty ? "\n" : ",\n");
        open_.back().empty = false;
        out_.write(std::string(2 * open_.size(), ' '));
    }
    // Dumped as a JSON string, so quotes and control characters in a key are escaped.
    if (key != nullptr) out_.write(dumped(Json(*key)) + ": ");
}

void JsonStream::open(char opener, char closer, const std::string* key) {
    beginMember(key);
    out_.write(std::string(1, opener));
    // Pushed only after beginMember, which has to mark and indent by the enclosing level.
    open_.push_back(Level{closer, true});
}

void JsonStream::openArray() { open('[', ']', nullptr); }
void JsonStream::openArray(const std::string& key) { open('[', ']', &key); }
void JsonStream::openObject() { open('{', '}', nullptr); }

void JsonStream::close() {
    // Copied before the pop destroys it; some level must be open here.
    const Level level = open_.back();
    open_.pop_back();
    // The pop has already happened, so the closer lines up with its opener; an empty array stays
    // [] on one line.
    if (!level.empty) out_.write("\n" + std::string(2 * open_.size(), ' '));
    out_.write(std::string(1, level.closer));
    if (open_.empty()) out_.write("\n");
}

void JsonStream::closeToDepth(size_t depth) {
    while (open_.size() > depth) close();
}

void JsonStream::element(const Json& value) {
    beginMember(nullptr);
    out_.write(dumped(value));
}

void JsonStream::field(const std::string& key, const Json& value) {
    beginMember(&key);
    out_.write(dumped(value));
}

// Writes no braces: the members join the object already open, in their order.
void JsonStream::fields(const Json& object) {
    for (const auto& member : object.items()) field(member.key(), member.value());
}

}  // namespace wpgtool
