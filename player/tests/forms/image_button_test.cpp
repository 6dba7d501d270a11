/*
 * Tests TImgBtn: it shows its down picture while the mouse is pressed, restores the up picture
 * before emitting Click, and in menu style opens its popup menu at a fixed offset from its corner.
 */
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "ImageButton.h"

namespace {

// A solid 20 by 10 picture, so one pixel tells which picture is shown and its size gives the
// button's size.
QPixmap filled(QColor c) {
    QPixmap p(20, 10);
    p.fill(c);
    return p;
}

TEST(ImgBtn, ShowsDownWhileHeldAndClicksAfterTheUpPictureIsBack) {
    TImgBtn button;
    button.SetPicture_Down(filled(Qt::red));
    EXPECT_TRUE(button.Shown().isNull());  // setting the down picture only copies it
    button.SetPicture_Up(filled(Qt::green));
    // Setting the up picture sizes the button to match it.
    EXPECT_EQ(button.size(), QSize(20, 10));
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));

    QImage shownAtClick;
    // Records what is shown at the moment Click fires, proving the up picture is back before the
    // signal.
    QObject::connect(&button, &TImgBtn::Click, [&] { shownAtClick = button.Shown().toImage(); });
    QTest::mousePress(&button, Qt::LeftButton, {}, {5, 5});
    EXPECT_EQ(button.Shown().toImage().pixelColor(0, 0), QColor(Qt::red));
    QTest::mouseRelease(&button, Qt::LeftButton, {}, {5, 5});
    EXPECT_EQ(shownAtClick.pixelColor(0, 0), QColor(Qt::green));
    EXPECT_EQ(button.grab().toImage().pixelColor(3, 3), QColor(Qt::green));
}

TEST(ImgBtn, MenuStyleOpensThePopupBesideTheCorner) {
    TImgBtn button;
    button.SetPicture_Up(filled(Qt::green));
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    button.SetStyle(IBSMenu);
    QSignalSpy click(&button, &TImgBtn::Click);
    QTest::mouseClick(&button, Qt::LeftButton, {}, {5, 5});  // no menu: ignored, still a click
    EXPECT_EQ(click.count(), 1);

    QMenu menu;
    menu.addAction(QStringLiteral("x"));
    button.SetPopupMenu(&menu);
    QSignalSpy shown(&menu, &QMenu::aboutToShow);
    QTest::mouseClick(&button, Qt::LeftButton, {}, {5, 5});
    EXPECT_EQ(shown.count(), 1);
    // The menu opens at the button's point (4, 4) in global coordinates.
    EXPECT_EQ(menu.pos(), button.mapToGlobal(QPoint(4, 4)));
    menu.hide();
}

}  // namespace
