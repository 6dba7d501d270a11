/*
 * Tests in-place activation with a control that delegates to InPlaceEmbedding and counts its
 * references, and with an object lacking the interface. The tests cover placement, one parent at a
 * time, deactivation and refusals.
 */
#include "platform/in_place.h"

#include <QApplication>

#include <gtest/gtest.h>

using namespace platform::com;
using platform::qt::InPlaceEmbedding;

namespace {

// A control that answers in-place activation with a widget of its own.
class Control final : public InPlaceObject {
public:
    // Answers both Unknown and InPlaceObject with the same pointer and one added reference, which
    // the caller's release gives back.
    Result queryInterface(const Guid& which, void** out) override {
        if (which == Unknown::iid || which == InPlaceObject::iid) {
            *out = static_cast<InPlaceObject*>(this);
            addRef();
            return result::Ok;
        }
        *out = nullptr;
        return result::NoInterface;
    }
    std::uint32_t addRef() override { return ++refs; }
    std::uint32_t release() override { return --refs; }
    Result inPlaceActivate(void* parent, const InPlaceRect& bounds) override {
        return embedding.activate(&widget, parent, bounds);
    }
    Result setObjectRects(const InPlaceRect& bounds) override { return embedding.setRects(&widget, bounds); }
    Result inPlaceDeactivate() override { return embedding.deactivate(&widget); }
    // A fixed extent, so activateInPlace places the widget at {0, 0, 120, 80} rather than at the
    // host's size.
    Result getExtent(std::int32_t* w, std::int32_t* h) override {
        *w = 120;
        *h = 80;
        return result::Ok;
    }

    std::uint32_t refs = 1;
    // The widget lives as long as the control, whatever host it is parented to.
    QWidget widget;
    InPlaceEmbedding embedding;
};

// Has no in-place interface and a fixed reference count, so activateInPlace must stop at the
// failed query.
class NotInPlace final : public Unknown {
public:
    Result queryInterface(const Guid&, void** out) override {
        *out = nullptr;
        return result::NoInterface;
    }
    std::uint32_t addRef() override { return 1; }
    std::uint32_t release() override { return 1; }
};

}  // namespace

TEST(InPlace, TheHostShowsTheControlInsideItsWidgetAndTakesItBack) {
    Control control;
    QWidget host, other;
    host.resize(300, 200);
    host.show();

    // Going through activateInPlace tests the query's reference and the extent together.
    ASSERT_EQ(platform::qt::activateInPlace(&control, &host), result::Ok);
    EXPECT_EQ(control.widget.parentWidget(), &host);
    EXPECT_EQ(control.widget.geometry(), QRect(0, 0, 120, 80));
    EXPECT_TRUE(control.widget.isVisible());
    EXPECT_EQ(control.refs, 1u) << "the host's query reference is given back";

    // One parent at a time; moving inside it is fine.
    EXPECT_EQ(control.inPlaceActivate(&other, {0, 0, 10, 10}), result::Unexpected);
    EXPECT_EQ(control.setObjectRects({5, 6, 50, 40}), result::Ok);
    EXPECT_EQ(control.widget.geometry(), QRect(5, 6, 50, 40));

    EXPECT_EQ(control.inPlaceDeactivate(), result::Ok);
    EXPECT_EQ(control.widget.parentWidget(), nullptr);
    EXPECT_FALSE(control.widget.isVisible());
    EXPECT_EQ(control.inPlaceDeactivate(), result::False);
    EXPECT_EQ(control.setObjectRects({0, 0, 1, 1}), result::Unexpected);

    // After deactivation another parent may take it.
    EXPECT_EQ(control.inPlaceActivate(&other, {1, 2, 3, 4}), result::Ok);
    EXPECT_EQ(control.widget.parentWidget(), &other);
    control.inPlaceDeactivate();
}

TEST(InPlace, RefusedWithoutParentOrInterface) {
    Control control;
    NotInPlace plain;
    QWidget host;
    // The query's failure is passed on as it came.
    EXPECT_EQ(platform::qt::activateInPlace(&plain, &host), result::NoInterface);
    EXPECT_EQ(platform::qt::activateInPlace(&control, nullptr), result::Pointer);
    // A null parent is refused before anything changes, so the embedding stays inactive.
    EXPECT_EQ(control.inPlaceActivate(nullptr, {}), result::Pointer);
    EXPECT_FALSE(control.embedding.active());
}

TEST(InPlace, AParentThatGoesAwayEndsTheActivation) {
    Control control;
    {
        QWidget host;
        ASSERT_EQ(control.inPlaceActivate(&host, {0, 0, 10, 10}), result::Ok);
        control.widget.setParent(nullptr);  // the host frees its children; ours is kept by the control
    }
    // Destroying the host ends the activation without a deactivate call, and a new host may then
    // take the control.
    EXPECT_FALSE(control.embedding.active());
    QWidget next;
    EXPECT_EQ(control.inPlaceActivate(&next, {0, 0, 10, 10}), result::Ok);
    control.inPlaceDeactivate();
}
