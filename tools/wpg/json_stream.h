// SPDX-License-Identifier: MIT
// The commands' JSON documents, written as they are made.
#ifndef WPG_TOOL_JSON_STREAM_H
#define WPG_TOOL_JSON_STREAM_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wpgtool {

class StandardOutput;

// Members keep the order they are set in.
using Json = nlohmann::ordered_json;

// Sets the "file" of `object` to the file named `path` as it was given ("-"
// is standard input). A name that is valid UTF-8 is the string itself, which
// JSON's escapes carry whole. A name that is not keeps its exact bytes in
// "fileBase64", and "file" shows it with U+FFFD for each byte that is not
// UTF-8: a program takes "fileBase64" when it is there.
void setFileName(Json& object, const std::string& path);

// A document written to `out` as it is made, so that a listing of millions of
// records is never held whole: the library writes every name and value (with
// its escapes and numbers), this stream the brackets and commas between them,
// each member of an array or object on a line of its own.
class JsonStream {
public:
    explicit JsonStream(StandardOutput& out) : out_(out) {}
    // An array or object as the next element, or as the member `key` of the
    // object open now.
    void openArray();
    void openArray(const std::string& key);
    void openObject();
    void closeToDepth(size_t depth);   // closes what is open beyond `depth`
    void close();                      // the array or object opened last
    size_t depth() const { return open_.size(); }
    void element(const Json& value);                          // in an array
    void field(const std::string& key, const Json& value);    // in an object
    void fields(const Json& object);                          // each of its members
private:
    struct Level {
        char closer;
        bool empty;
    };
    void beginMember(const std::string* key);
    void open(char opener, char closer, const std::string* key);

    StandardOutput& out_;
    std::vector<Level> open_;
};

}  // namespace wpgtool

#endif
