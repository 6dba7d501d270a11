// TImgBtn: a button drawn from two pictures, the up picture at rest and the
// down picture while the mouse button is held. With the menu style a
// release opens the button's pop-up menu first.
#pragma once

#include <QPixmap>
#include <QWidget>

class QMenu;

enum TImageButtonStype { IBSDefault = 0, IBSMenu = 1 };

class TImgBtn : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QPixmap Picture_Up READ Picture_Up WRITE SetPicture_Up)
    Q_PROPERTY(QPixmap Picture_Down READ Picture_Down WRITE SetPicture_Down)
    Q_PROPERTY(int Style READ Style WRITE SetStyle)
    // The form's free integer of each control (mode, play state, no burner).
    Q_PROPERTY(int Tag READ Tag WRITE SetTag)

public:
    explicit TImgBtn(QWidget* parent = nullptr);

    QPixmap Picture_Up() const { return up_; }
    void SetPicture_Up(const QPixmap& p);
    QPixmap Picture_Down() const { return down_; }
    void SetPicture_Down(const QPixmap& p) { down_ = p; }
    int Style() const { return style_; }
    void SetStyle(int s) { style_ = s; }
    int Tag() const { return tag_; }
    void SetTag(int t) { tag_ = t; }
    void SetPopupMenu(QMenu* menu) { menu_ = menu; }
    QMenu* PopupMenu() const { return menu_; }
    // The picture on show now.
    const QPixmap& Shown() const { return *shown_; }

signals:
    void Click();
    void MouseDown(Qt::MouseButton button, QPoint pos);
    void MouseUp(Qt::MouseButton button, QPoint pos);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void showPicture(const QPixmap* p);

    QPixmap up_;
    QPixmap down_;
    const QPixmap* shown_ = &up_;
    int style_ = IBSDefault;
    int tag_ = 0;
    QMenu* menu_ = nullptr;
    bool pressed_ = false;
};
