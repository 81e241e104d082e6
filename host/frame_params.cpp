/*
 * Holds the one table that turns each checked-out control definition into a field of
 * RenderParamValues. Each entry pairs a control index with the control kind it is read as, and
 * with a capture-less lambda that decays to the plain function pointer the entry stores. Each
 * lambda copies the matching member of the definition's value union. A caller walks the table in
 * order: it checks each control out, calls store and checks the control back in, as the pre-render
 * handler does.
 */
#include "host/frame_params.h"

#include "host/param_indices.h"

namespace quiltora {

namespace {

// The braces fill Pixel8 in its declaration order, so each argument's position must match the
// field at that position.
Pixel8 toPixel8(const PF_Pixel& p) { return Pixel8{p.alpha, p.red, p.green, p.blue}; }

using V = RenderParamValues;
using D = PF_ParamDef;

// Entries follow checkout order, not index order; offset (1) comes before color (7), which comes
// before tile size (2). Each lambda reads the union member that belongs to the entry's type, so
// type and member must change together.
constexpr FrameParamRead FRAME_PARAM_READS[] = {
    {PARAM_OFFSET, PF_Param_POINT, [](const D& d, V& v) {
       // Both point coordinates are stored as the host gives them; no scaling for downsampling
       // happens here.
       v.offsetX = d.u.td.x_value;
       v.offsetY = d.u.td.y_value;
     }},
    {PARAM_COLOR, PF_Param_COLOR, [](const D& d, V& v) { v.color = toPixel8(d.u.cd.value); }},
    {PARAM_TILE_SIZE, PF_Param_FLOAT_SLIDER, [](const D& d, V& v) { v.tileSize = d.u.fs_d.value; }},
    {PARAM_ANGLE, PF_Param_ANGLE, [](const D& d, V& v) { v.angle = d.u.ad.value; }},
    {PARAM_FILLING_RATE, PF_Param_FLOAT_SLIDER, [](const D& d, V& v) { v.fillingRate = d.u.fs_d.value; }},
    {PARAM_SHAPE, PF_Param_POPUP, [](const D& d, V& v) { v.shape = d.u.pd.value; }},
    {PARAM_EDGES, PF_Param_SLIDER, [](const D& d, V& v) { v.edges = d.u.sd.value; }},
    {PARAM_PHASE, PF_Param_ANGLE, [](const D& d, V& v) { v.phase = d.u.ad.value; }},
    {PARAM_DEPEND_ON_ANGLE, PF_Param_CHECKBOX, [](const D& d, V& v) { v.dependOnAngle = d.u.bd.value; }},
    {PARAM_INNER, PF_Param_FIX_SLIDER, [](const D& d, V& v) { v.inner = d.u.fd.value; }},
    {PARAM_OPACITY, PF_Param_FIX_SLIDER, [](const D& d, V& v) { v.opacity = d.u.fd.value; }},
    {PARAM_BACKGROUND, PF_Param_POPUP, [](const D& d, V& v) { v.background = d.u.pd.value; }},
    {PARAM_STROKE_COLOR, PF_Param_COLOR, [](const D& d, V& v) { v.strokeColor = toPixel8(d.u.cd.value); }},
    {PARAM_STROKE_SIZE, PF_Param_SLIDER, [](const D& d, V& v) { v.strokeSize = d.u.sd.value; }},
    {PARAM_STROKE_OPACITY, PF_Param_FIX_SLIDER, [](const D& d, V& v) { v.strokeOpacity = d.u.fd.value; }},
    {PARAM_DROPSHADOW_ON, PF_Param_CHECKBOX, [](const D& d, V& v) { v.dropshadowOn = d.u.bd.value; }},
    {PARAM_DROPSHADOW_COLOR, PF_Param_COLOR, [](const D& d, V& v) { v.dropshadowColor = toPixel8(d.u.cd.value); }},
    {PARAM_DROPSHADOW_ANGLE, PF_Param_ANGLE, [](const D& d, V& v) { v.dropshadowAngle = d.u.ad.value; }},
    {PARAM_DROPSHADOW_DISTANCE, PF_Param_FLOAT_SLIDER, [](const D& d, V& v) { v.dropshadowDistance = d.u.fs_d.value; }},
    {PARAM_DROPSHADOW_BLUR, PF_Param_SLIDER, [](const D& d, V& v) { v.dropshadowBlur = d.u.sd.value; }},
    {PARAM_DROPSHADOW_OPACITY, PF_Param_FIX_SLIDER, [](const D& d, V& v) { v.dropshadowOpacity = d.u.fd.value; }},
};

}  // namespace

// The array converts to a span over all of its entries, so a new entry needs no change here.
std::span<const FrameParamRead> frameParamReads() { return FRAME_PARAM_READS; }

}  // namespace quiltora
