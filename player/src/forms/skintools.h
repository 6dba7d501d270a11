// U_skintools: the skin pictures fitted to a size by plain pixel copies;
// the bands that change size are stretched (nearest pixel) or repeated.
#pragma once

#include <QImage>

// Nine parts: corners unscaled, edge bands stretched along their edge, the
// centre stretched both ways.
void SkinStretch9(QImage& canvas, const QImage& picture, int width, int height);
// Fixed top and bottom bands, the middle band repeated downwards (the last
// copy cut to fit); widths unscaled.
void SkinTileVertical(QImage& canvas, const QImage& picture, int width, int height, int top, int bottom);
// Fixed left and right bands, the middle band stretched; heights unscaled.
void SkinStretch3(QImage& canvas, const QImage& picture, int width, int height, int left, int right);
