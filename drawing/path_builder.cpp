// SPDX-License-Identifier: MIT
#include "path_builder.h"

#include <cmath>

namespace wpgdraw {
namespace {

// Turns outlines into page coordinates and appends them to the drawing's shared point and segment
// arrays. The constructor notes where both arrays end, the drawing calls append from there, and
// finish records the run as one path and starts the next. A path is a contiguous run, so nothing
// else may append to these arrays between an outline's first segment and its finish.
constexpr double Pi = 3.14159265358979323846;

double radians(double degrees) { return degrees * Pi / 180.0; }

}  // namespace

// The result applies `first`, then this one, so the order matters: a shift by 10 followed by a
// doubling gives an offset of 20, the other way round 10.
Transform Transform::after(const Transform& first) const {
    Transform t;
    t.a = a * first.a + c * first.b;
    t.b = b * first.a + d * first.b;
    t.c = a * first.c + c * first.d;
    t.d = b * first.c + d * first.d;
    t.e = a * first.e + c * first.f + e;
    t.f = b * first.e + d * first.f + f;
    return t;
}

// The square root of the area factor, a single figure for uneven scaling: 2 across and 8 down give
// 4. The absolute value keeps a mirroring transform from a negative root.
double Transform::scale() const { return std::sqrt(std::fabs(a * d - b * c)); }

PathBuilder::PathBuilder(Drawing& drawing, const Transform& toPage)
    : drawing_(drawing),
      toPage_(toPage),
      firstSegment_(static_cast<uint32_t>(drawing.segments.size())),
      firstPoint_(static_cast<uint32_t>(drawing.points.size())) {}

void PathBuilder::moveTo(Point p) {
    drawing_.segments.push_back(Segment::Move);
    drawing_.points.push_back(toPage_.apply(p));
}

void PathBuilder::lineTo(Point p) {
    drawing_.segments.push_back(Segment::Line);
    drawing_.points.push_back(toPage_.apply(p));
}

void PathBuilder::cubicTo(Point c1, Point c2, Point p) {
    drawing_.segments.push_back(Segment::Cubic);
    drawing_.points.push_back(toPage_.apply(c1));
    drawing_.points.push_back(toPage_.apply(c2));
    drawing_.points.push_back(toPage_.apply(p));
}

void PathBuilder::close() { drawing_.segments.push_back(Segment::Close); }

void PathBuilder::ellipse(Point centre, double rx, double ry, double rotation, double startAngle, double endAngle,
                          bool full, ArcClosure closure) {
    // fmod keeps the sign, so 350 to 10 degrees gives -340 and then 20. Equal angles give 0 and so
    // a whole turn, still closed as `closure` says.
    double sweep = full ? 360.0 : std::fmod(endAngle - startAngle, 360.0);
    if (sweep <= 0) sweep += 360.0;
    if (full) startAngle = 0;
    // The unit circle's arc in quarter turns at most, each one cubic whose
    // control points lie k along the tangents.
    const int pieces = static_cast<int>(std::ceil(sweep / 90.0 - 1e-9));
    // A sweep of 200 degrees makes three pieces of about 66.7 each; the tiny subtraction above
    // keeps rounding from adding a fourth piece to an exact 270.
    const double step = radians(sweep) / pieces;
    // For a quarter turn k is about 0.5523.
    const double k = 4.0 / 3.0 * std::tan(step / 4.0);
    const double cosR = std::cos(radians(rotation));
    const double sinR = std::sin(radians(rotation));
    // The radii are applied before the rotation, so that the ellipse's own axes turn with it.
    auto onEllipse = [&](double x, double y) {
        const double ex = x * rx;
        const double ey = y * ry;
        return Point{centre.x + ex * cosR - ey * sinR, centre.y + ex * sinR + ey * cosR};
    };
    double angle = radians(startAngle);
    const Point first = onEllipse(std::cos(angle), std::sin(angle));
    // Starting at the centre draws one radius now and leaves the other to close(); any other
    // closed arc gets a chord.
    if (!full && closure == ArcClosure::Pie) {
        moveTo(centre);
        lineTo(first);
    } else {
        moveTo(first);
    }
    for (int i = 0; i < pieces; ++i) {
        const double next = angle + step;
        const double c0 = std::cos(angle), s0 = std::sin(angle);
        const double c1 = std::cos(next), s1 = std::sin(next);
        cubicTo(onEllipse(c0 - k * s0, s0 + k * c0), onEllipse(c1 + k * s1, s1 - k * c1), onEllipse(c1, s1));
        angle = next;
    }
    if (full || closure != ArcClosure::Open) close();
}

void PathBuilder::finish(const Fill& fill, const Stroke& stroke) {
    const auto segments = static_cast<uint32_t>(drawing_.segments.size()) - firstSegment_;
    // An empty outline leaves no shape, so finish may be called with nothing drawn.
    if (segments == 0) return;
    PathShape shape;
    shape.firstSegment = firstSegment_;
    shape.segmentCount = segments;
    shape.firstPoint = firstPoint_;
    shape.fill = fill;
    shape.stroke = stroke;
    // The index is taken before the push below, when the size is still the new path's place.
    drawing_.order.push_back({ShapeKind::Path, static_cast<uint32_t>(drawing_.paths.size())});
    drawing_.paths.push_back(shape);
    firstSegment_ = static_cast<uint32_t>(drawing_.segments.size());
    firstPoint_ = static_cast<uint32_t>(drawing_.points.size());
}

}  // namespace wpgdraw
