// SPDX-License-Identifier: MIT
// Adds shapes to a drawing: paths point by point, ellipses and their arcs as
// cubic Béziers. Points arrive in a file's own units and orientation and go
// through the reader's transform onto the page.
#ifndef WPG_DRAWING_PATH_BUILDER_H
#define WPG_DRAWING_PATH_BUILDER_H

#include "drawing.h"

namespace wpgdraw {

// x' = a x + c y + e, y' = b x + d y + f.
struct Transform {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

    Point apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
    // This transform after `first`.
    Transform after(const Transform& first) const;
    // The factor a length is scaled by (the square root of the determinant).
    double scale() const;
};

// How an arc of an ellipse is closed.
enum class ArcClosure { Open, Chord, Pie };

class PathBuilder {
public:
    PathBuilder(Drawing& drawing, const Transform& toPage);

    void moveTo(Point p);
    void lineTo(Point p);
    void cubicTo(Point c1, Point c2, Point p);
    void close();
    // The ellipse about `centre` with radii rx and ry, turned by `rotation`
    // degrees counterclockwise, from `startAngle` to `endAngle` degrees
    // counterclockwise in its own frame; the whole ellipse when `full`.
    void ellipse(Point centre, double rx, double ry, double rotation, double startAngle, double endAngle,
                 bool full, ArcClosure closure);
    // Ends the path and adds it to the drawing with its fill and stroke;
    // a path without segments adds nothing.
    void finish(const Fill& fill, const Stroke& stroke);

private:
    Drawing& drawing_;
    Transform toPage_;
    uint32_t firstSegment_;
    uint32_t firstPoint_;
};

}  // namespace wpgdraw

#endif
