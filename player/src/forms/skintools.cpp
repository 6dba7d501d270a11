/*
 * Draws skin pictures onto a canvas by copying rectangles of the picture. Each drawing function
 * splits the picture into fixed parts (nine cells, three columns, or top, band and bottom rows)
 * and sends each part through blit, which clips to the picture and replaces canvas pixels without
 * blending or smoothing.
 */
#include "skintools.h"

#include <QPainter>

namespace {

// Copies the source rectangle onto the destination rectangle, stretched by
// nearest pixel; nothing for empty rectangles.
void blit(QImage& canvas, QRect dst, const QImage& picture, QRect src) {
    src = src.intersected(picture.rect());
    if (dst.width() <= 0 || dst.height() <= 0 || src.width() <= 0 || src.height() <= 0) return;
    QPainter p(&canvas);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // Source mode copies alpha too, so transparent skin pixels clear the canvas instead of showing
    // what lay under them.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(dst, picture, src);
}

}  // namespace

void SkinStretch9(QImage& canvas, const QImage& picture, int W, int H) {
    const int pw = picture.width(), ph = picture.height();
    // A 30x30 picture gives 10-pixel corners and a 10x10 middle; a 31-wide one gives cw = 10 and
    // mw = 11.
    const int cw = pw / 3, ch = ph / 3;
    const int mw = pw - 2 * cw, mh = ph - 2 * ch;
    // Corners.
    blit(canvas, {0, 0, cw, ch}, picture, {0, 0, cw, ch});
    blit(canvas, {W - cw, 0, cw, ch}, picture, {pw - cw, 0, cw, ch});
    blit(canvas, {0, H - ch, cw, ch}, picture, {0, ph - ch, cw, ch});
    blit(canvas, {W - cw, H - ch, cw, ch}, picture, {pw - cw, ph - ch, cw, ch});
    // Top and bottom edges, left and right edges.
    blit(canvas, {cw, 0, W - 2 * cw, ch}, picture, {cw, 0, mw, ch});
    blit(canvas, {cw, H - ch, W - 2 * cw, ch}, picture, {cw, ph - ch, mw, ch});
    blit(canvas, {0, ch, cw, H - 2 * ch}, picture, {0, ch, cw, mh});
    blit(canvas, {W - cw, ch, cw, H - 2 * ch}, picture, {pw - cw, ch, cw, mh});
    // Centre.
    blit(canvas, {cw, ch, W - 2 * cw, H - 2 * ch}, picture, {cw, ch, mw, mh});
}

void SkinTileVertical(QImage& canvas, const QImage& picture, int W, int H, int top, int bottom) {
    const int ph = picture.height();
    W = std::min(W, picture.width());  // widths are copied, never stretched
    if (top > 0) blit(canvas, {0, 0, W, top}, picture, {0, 0, W, top});
    const int band = ph - top - bottom;
    if (band > 0) {
        // The middle band repeats without stretching. With ph = 30, top = bottom = 5 and H = 60,
        // bands start at rows 5, 25 and 45, and the last is cut to 10 rows.
        for (int y = top; y < H - bottom; y += band) {
            const int rows = std::min(band, H - bottom - y);
            blit(canvas, {0, y, W, rows}, picture, {0, top, W, rows});
        }
    }
    if (bottom > 0) blit(canvas, {0, H - bottom, W, bottom}, picture, {0, ph - bottom, W, bottom});
}

void SkinStretch3(QImage& canvas, const QImage& picture, int W, int H, int left, int right) {
    const int pw = picture.width();
    H = std::min(H, picture.height());  // heights are copied, never stretched
    if (left > 0) blit(canvas, {0, 0, left, H}, picture, {0, 0, left, H});
    // Only the middle column is stretched horizontally, to W - left - right.
    blit(canvas, {left, 0, W - right - left, H}, picture, {left, 0, pw - right - left, H});
    if (right > 0) blit(canvas, {W - right, 0, right, H}, picture, {pw - right, 0, right, H});
}
