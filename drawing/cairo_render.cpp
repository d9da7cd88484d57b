// SPDX-License-Identifier: MIT
#include "cairo_render.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "fonts.h"

namespace wpgdraw {
namespace {

constexpr double Pi = 3.14159265358979323846;
// A band of rows holds at most this many pixels.
constexpr uint64_t BandPixels = 1u << 22;
// The widest and tallest image surface cairo makes.
constexpr uint32_t MaxSurfaceSide = 32767;

struct SurfaceFree {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextFree {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;

void setColour(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

void tracePath(cairo_t* cr, const Drawing& drawing, const PathShape& path) {
    const Point* p = drawing.points.data() + path.firstPoint;
    cairo_new_path(cr);
    for (uint32_t i = 0; i < path.segmentCount; ++i) {
        switch (drawing.segments[path.firstSegment + i]) {
        case Segment::Move: cairo_move_to(cr, p->x, p->y); ++p; break;
        case Segment::Line: cairo_line_to(cr, p->x, p->y); ++p; break;
        case Segment::Cubic: cairo_curve_to(cr, p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y); p += 3; break;
        case Segment::Close: cairo_close_path(cr); break;
        }
    }
}

void drawPath(cairo_t* cr, const Drawing& drawing, const PathShape& path) {
    if (!path.fill.visible && !path.stroke.visible) return;
    tracePath(cr, drawing, path);
    if (path.fill.visible) {
        setColour(cr, path.fill.colour);
        cairo_set_fill_rule(cr, path.fill.evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        cairo_fill_preserve(cr);
    }
    if (path.stroke.visible) {
        setColour(cr, path.stroke.colour);
        cairo_set_line_width(cr, path.stroke.width);
        cairo_set_dash(cr, path.stroke.dashes.data(), path.stroke.dashCount, 0);
        static const cairo_line_cap_t caps[] = {CAIRO_LINE_CAP_BUTT, CAIRO_LINE_CAP_ROUND, CAIRO_LINE_CAP_SQUARE};
        static const cairo_line_join_t joins[] = {CAIRO_LINE_JOIN_MITER, CAIRO_LINE_JOIN_ROUND, CAIRO_LINE_JOIN_BEVEL};
        cairo_set_line_cap(cr, caps[static_cast<int>(path.stroke.cap)]);
        cairo_set_line_join(cr, joins[static_cast<int>(path.stroke.join)]);
        cairo_stroke_preserve(cr);
    }
    cairo_new_path(cr);
}

void drawText(cairo_t* cr, const TextShape& text) {
    cairo_save(cr);
    const char* face = text.fontName.empty() ? genericFamilyName(text.family) : text.fontName.c_str();
    cairo_select_font_face(cr, face, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, text.size);
    setColour(cr, text.colour);
    cairo_translate(cr, text.origin.x, text.origin.y);
    cairo_rotate(cr, -text.angle * Pi / 180.0);
    double shift = 0;
    if (text.anchor != TextAnchor::Start) {
        cairo_text_extents_t extents;
        cairo_text_extents(cr, text.text.c_str(), &extents);
        shift = text.anchor == TextAnchor::Middle ? extents.x_advance / 2 : extents.x_advance;
    }
    cairo_move_to(cr, -shift, 0);
    cairo_show_text(cr, text.text.c_str());
    cairo_restore(cr);
}

// A bitmap is drawn in pieces of at most this many columns and rows, well
// inside the largest cairo image: a scaled image is sampled past its edges
// by its filter, and one of 32,767 pixels a side draws nothing.
constexpr uint32_t PieceSide = 16384;

// Columns `left` to `left + columns` and rows `top` to `top + rows` of the
// bitmap as an opaque cairo image.
Surface imageSurface(const ImageShape& image, uint32_t left, uint32_t top, uint32_t columns, uint32_t rows) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(columns), static_cast<int>(rows)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return surface;
    cairo_surface_flush(surface.get());
    unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    const auto pixel = [](Colour c) { return 0xFF000000u | (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b; };
    for (uint32_t y = 0; y < rows; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
        const size_t first = size_t{top + y} * image.columns + left;
        if (image.trueColour()) {
            const uint8_t* rgb = image.rgb.data() + first * 3;
            for (uint32_t x = 0; x < columns; ++x) row[x] = pixel({rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]});
            continue;
        }
        const uint8_t* indices = image.indices.data() + first;
        for (uint32_t x = 0; x < columns; ++x) {
            row[x] = pixel(indices[x] < image.palette.size() ? image.palette[indices[x]] : Colour{});
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

// The bitmap's columns `left` to `right` and rows `top` to `bottom`.
struct PixelBox {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t right = 0;
    uint32_t bottom = 0;
    bool empty() const { return left >= right || top >= bottom; }
};

// The pixels of the bitmap under the current transform that can reach the
// target's clip: its box taken back into the bitmap, widened by as far as a
// scaled image's filter reads around a point (a pixel when it is enlarged,
// about as many as a device pixel spans when it is reduced), and 2 more.
PixelBox pixelsShown(cairo_t* cr, const ImageShape& image) {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    const auto pixelsAcross = [cr](double dx, double dy) {
        cairo_device_to_user_distance(cr, &dx, &dy);
        return std::hypot(dx, dy);
    };
    const double reach = 2 + 2 * std::ceil(std::max(pixelsAcross(1, 0), pixelsAcross(0, 1)));
    // Not a number (a context in error) is none of the bitmap.
    const auto within = [](double value, uint32_t limit) {
        return value > 0 ? static_cast<uint32_t>(std::min(value, static_cast<double>(limit))) : 0u;
    };
    return {within(std::floor(x1 - reach), image.columns), within(std::floor(y1 - reach), image.rows),
            within(std::ceil(x2 + reach), image.columns), within(std::ceil(y2 + reach), image.rows)};
}

// A raster is drawn a band at a time, and converting only the pixels a band
// shows keeps a bitmap from being converted whole again for every band: with
// `onlyShown`, the rest of each piece is the padding of its nearest pixels,
// which lies past the target. A PDF takes every pixel.
void drawImage(cairo_t* cr, const ImageShape& image, bool onlyShown) {
    // A box of no size shows nothing, and scaling into it would leave the
    // context in error, drawing nothing more.
    if (!(image.width > 0) || !(image.height > 0)) return;
    cairo_save(cr);
    cairo_translate(cr, image.topLeft.x + image.width / 2, image.topLeft.y + image.height / 2);
    cairo_rotate(cr, -image.angle * Pi / 180.0);
    if (image.mirrored) cairo_scale(cr, -1, 1);
    cairo_translate(cr, -image.width / 2, -image.height / 2);
    cairo_scale(cr, image.width / image.columns, image.height / image.rows);
    if (image.columns > PieceSide || image.rows > PieceSide) {
        // Pieces meet on whole pixels, as two smoothed edges inside one pixel
        // would let the background show between them; the clip keeps the
        // bitmap's own edges smooth.
        cairo_rectangle(cr, 0, 0, image.columns, image.rows);
        cairo_clip(cr);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    }
    const PixelBox shown = onlyShown ? pixelsShown(cr, image) : PixelBox{0, 0, image.columns, image.rows};
    for (uint32_t top = 0; top < image.rows; top += PieceSide) {
        const uint32_t rows = std::min(PieceSide, image.rows - top);
        for (uint32_t left = 0; left < image.columns; left += PieceSide) {
            const uint32_t columns = std::min(PieceSide, image.columns - left);
            const PixelBox part{std::max(left, shown.left), std::max(top, shown.top),
                                std::min(left + columns, shown.right), std::min(top + rows, shown.bottom)};
            if (part.empty()) continue;
            Surface surface = imageSurface(image, part.left, part.top, part.right - part.left, part.bottom - part.top);
            if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) continue;
            cairo_set_source_surface(cr, surface.get(), part.left, part.top);
            cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
            cairo_rectangle(cr, left, top, columns, rows);
            cairo_fill(cr);
        }
    }
    cairo_restore(cr);
}

void drawAll(cairo_t* cr, const Drawing& drawing, bool onlyShownPixels) {
    for (const ShapeRef& shape : drawing.order) {
        switch (shape.kind) {
        case ShapeKind::Path: drawPath(cr, drawing, drawing.paths[shape.index]); break;
        case ShapeKind::Text: drawText(cr, drawing.texts[shape.index]); break;
        case ShapeKind::Image: drawImage(cr, drawing.images[shape.index], onlyShownPixels); break;
        }
    }
}

// One premultiplied native pixel as RGBA bytes.
void unpremultiply(uint32_t pixel, uint8_t* out) {
    const uint32_t alpha = pixel >> 24;
    const uint32_t channels[] = {(pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF};
    for (int i = 0; i < 3; ++i) {
        out[i] = static_cast<uint8_t>(alpha == 0 ? 0 : std::min<uint32_t>(255, (channels[i] * 255 + alpha / 2) / alpha));
    }
    out[3] = static_cast<uint8_t>(alpha);
}

cairo_status_t writeToFile(void* closure, const unsigned char* data, unsigned int length) {
    return std::fwrite(data, 1, length, static_cast<std::FILE*>(closure)) == length ? CAIRO_STATUS_SUCCESS
                                                                                   : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

RasterSize rasterSizeAt(const Drawing& drawing, double dpi) {
    const double width = std::ceil(drawing.width * dpi / PointsPerInch - 1e-6);
    const double height = std::ceil(drawing.height * dpi / PointsPerInch - 1e-6);
    if (!(width < 2147483648.0) || !(height < 2147483648.0)) return {};
    return {static_cast<uint32_t>(std::max(1.0, width)), static_cast<uint32_t>(std::max(1.0, height))};
}

void renderRaster(const Drawing& drawing, RasterSize size, double scale, bool onWhite, const RgbaRowSink& rows) {
    if (size.width == 0 || size.height == 0) return;
    // A band of rows is drawn a tile at a time, as no cairo image passes
    // MaxSurfaceSide pixels a side, and handed over once all its tiles are in.
    const uint32_t band = static_cast<uint32_t>(
        std::max<uint64_t>(1, std::min<uint64_t>({size.height, BandPixels / size.width, MaxSurfaceSide})));
    const uint32_t tile = std::min(size.width, MaxSurfaceSide);
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(tile), static_cast<int>(band)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw std::bad_alloc();
    const size_t rowBytes = size_t{size.width} * 4;
    std::vector<uint8_t> rgba(rowBytes * band);
    for (uint32_t top = 0; top < size.height; top += band) {
        const uint32_t count = std::min(band, size.height - top);
        for (uint32_t left = 0; left < size.width; left += tile) {
            {
                Context cr(cairo_create(surface.get()));
                cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
                if (onWhite) {
                    cairo_set_source_rgb(cr.get(), 1, 1, 1);
                } else {
                    cairo_set_source_rgba(cr.get(), 0, 0, 0, 0);
                }
                cairo_paint(cr.get());
                cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
                cairo_translate(cr.get(), -static_cast<double>(left), -static_cast<double>(top));
                cairo_scale(cr.get(), scale, scale);
                drawAll(cr.get(), drawing, true);
            }
            cairo_surface_flush(surface.get());
            const unsigned char* data = cairo_image_surface_get_data(surface.get());
            const int stride = cairo_image_surface_get_stride(surface.get());
            const uint32_t columns = std::min(tile, size.width - left);
            for (uint32_t y = 0; y < count; ++y) {
                const auto* pixels = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
                uint8_t* out = rgba.data() + y * rowBytes + size_t{left} * 4;
                for (uint32_t x = 0; x < columns; ++x) unpremultiply(pixels[x], out + size_t{x} * 4);
            }
        }
        for (uint32_t y = 0; y < count; ++y) rows(rgba.data() + y * rowBytes, top + y);
    }
}

bool writePdf(const Drawing& drawing, std::FILE* out) {
    Surface surface(cairo_pdf_surface_create_for_stream(&writeToFile, out, std::max(1.0, drawing.width),
                                                        std::max(1.0, drawing.height)));
    {
        Context cr(cairo_create(surface.get()));
        drawAll(cr.get(), drawing, false);
        cairo_show_page(cr.get());
    }
    cairo_surface_finish(surface.get());
    return cairo_surface_status(surface.get()) == CAIRO_STATUS_SUCCESS && std::fflush(out) == 0;
}

}  // namespace wpgdraw
