// SPDX-License-Identifier: MIT
#include "thumbnail_command.h"

#include <sys/stat.h>

#include "box_average.h"
#include "convert.h"
#include "drawing_convert.h"
#include "drawing_file.h"
#include "failure.h"
#include "frames.h"
#include "input_kind.h"
#include "png_plugin.h"
#include "text.h"
#include "wpg_host.h"

namespace wpgtool {
namespace {

// A thumbnail's rows into its PNG.
class PngRows : public RgbRowSink {
public:
    explicit PngRows(RgbPngOutput& png) : png_(png) {}
    void begin(uint32_t width, uint32_t height) override { png_.begin(width, height); }
    void row(const uint8_t* rgb) override { png_.row(rgb); }
    void end() override { png_.end(); }

private:
    // Borrowed: the PNG writer must outlive this adapter.
    RgbPngOutput& png_;
};

// Examines the input first, then takes one of two routes: a drawing is rendered by
// drawingThumbnail, a bitmap is averaged row by row. On both, commit is reached only when nothing
// has thrown.
void thumbnailOf(const std::string& in, const std::string& inDisplay, const Endpoint& out, uint32_t longest,
                 const ConvertOptions& options) {
    const WpgBitmaps file = examineBitmaps(in, inDisplay);
    refuseFrameOfDrawing(file, options.frame);
    if (file.drawing) {
        const std::string outDisplay = displayName(out, true);
        OutputFile output(out.path, outDisplay, options.output);
        drawingThumbnail(file.examined.file->name(), inDisplay, output.stream(), outDisplay, longest);
        output.commit();
        return;
    }
    const Frame frame = describeFrame(file, options.frame.index);
    // An empty bitmap has no pixels to average. It is refused before the OutputFile is made, so
    // the output is not touched.
    if (frame.info.width == 0 || frame.info.height == 0) {
        throw Failure(inDisplay, framePrefix(file, frame) + "a bitmap of " + withThousands(frame.info.width) + " x " +
                                     withThousands(frame.info.height) + " pixels has no thumbnail");
    }
    const std::string outDisplay = displayName(out, true);
    OutputFile output(out.path, outDisplay, options.output);
    const std::unique_ptr<RgbPngOutput> png = pngCodec().rgbWriter(output.stream(), outDisplay);
    PngRows rows(*png);
    // Each stage holds a reference to the one before, so the order of these declarations matters:
    // they are destroyed in reverse. loadFrame feeds the averager, which passes its rows through
    // PngRows to the PNG.
    BoxAverager averager(longest, rows);
    loadFrame(file, frame, averager);
    output.commit();
}

// A thumbnail is written into an existing output file in place: when that
// file is the input itself (by its own name or another link), the image would
// be lost to its thumbnail.
void refuseTheInputAsOutput(const Endpoint& in, const Endpoint& out) {
    struct stat input {}, output {};
    // stat follows a link given as input, while lstat looks at the output name itself, so an
    // output that is a symbolic link is not refused here. Standard input, or a name that cannot be
    // examined, skips the comparison.
    if (in.path == "-" || ::stat(in.path.c_str(), &input) != 0 || ::lstat(out.path.c_str(), &output) != 0) return;
    // The same device and inode mean the same file, which also catches hard links under other
    // names.
    if (S_ISREG(output.st_mode) && input.st_dev == output.st_dev && input.st_ino == output.st_ino) {
        throw Failure(displayName(out, true), "is the input itself: its thumbnail would overwrite it (name another output)");
    }
}

}  // namespace

void makeThumbnail(const Endpoint& in, const Endpoint& out, uint32_t longest, const ConvertOptions& options) {
    // Has to run before anything opens the output.
    refuseTheInputAsOutput(in, out);
    const std::string inDisplay = displayName(in, false);
    // Loaded while the thumbnail holds no descriptor, since loading takes one.
    pngCodec();
    if (options.filesOnly) {
        const HeldInput held(in.path, inDisplay,
                             "which a batch does not read (make its thumbnail on its own to read it as a stream)");
        thumbnailOf(held.path(), inDisplay, out, longest, options);
        return;
    }
    // Stays in scope for the whole call, as thumbnailOf works from its path.
    const WpgInput input(in.path, inDisplay);
    thumbnailOf(input.path(), inDisplay, out, longest, options);
}

}  // namespace wpgtool
