/*
 * Tests the in-process service-and-topic request channel. registerService binds a handler to a
 * pair of names and returns a registration that ends when reset. Conversation::connect opens a
 * link to a registered pair, and request passes an item to the handler and returns its answer.
 * Names match without regard to case, and a second registration of a pair already taken is
 * refused. A handler that throws or returns nothing produces no answer, and ending a registration
 * waits for a handler that is still running.
 */
#include "platform/dde.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace platform::dde;

TEST(Dde, RequestsReachTheRegisteredServiceWhateverTheCase) {
    std::string asked;
    auto reg = registerService("IExplore", "WWW_GetWindowInfo", [&](std::string_view item) -> std::optional<std::string> {
        asked = item;
        if (item != "0xFFFFFFFF") return std::nullopt;
        return std::string("\"http://10.0.0.5:8080/\",\"Live\"");
    });
    ASSERT_TRUE(reg);
    // The lowercase names still find the registration made with mixed case.
    auto c = Conversation::connect("iexplore", "www_getwindowinfo");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->request("0xFFFFFFFF"), "\"http://10.0.0.5:8080/\",\"Live\"");
    EXPECT_EQ(asked, "0xFFFFFFFF");
    EXPECT_EQ(c->request("0x1"), std::nullopt);
    c->disconnect();
    // After disconnect the conversation gives no answers, even for an item the handler knows.
    EXPECT_EQ(c->request("0xFFFFFFFF"), std::nullopt);
    // requestOnce reaches the same handler without the caller keeping a conversation.
    EXPECT_EQ(requestOnce("IExplore", "WWW_GetWindowInfo", "0xFFFFFFFF"), "\"http://10.0.0.5:8080/\",\"Live\"");
}

TEST(Dde, UnknownServicesTopicsAndDuplicatesFail) {
    EXPECT_FALSE(Conversation::connect("IExplore", "WWW_GetWindowInfo"));
    auto reg = registerService("IExplore", "WWW_GetWindowInfo", [](std::string_view) { return std::string("x"); });
    ASSERT_TRUE(reg);
    EXPECT_FALSE(Conversation::connect("IExplore", "WWW_Other"));
    EXPECT_FALSE(Conversation::connect("Other", "WWW_GetWindowInfo"));
    // A pair differing only in case is a duplicate; an empty service name and a null handler are
    // refused too.
    EXPECT_FALSE(registerService("IEXPLORE", "www_GetWindowInfo", [](std::string_view) { return std::string("y"); }));
    EXPECT_FALSE(registerService("", "t", [](std::string_view) { return std::string("y"); }));
    EXPECT_FALSE(registerService("s", "t", nullptr));
    EXPECT_EQ(requestOnce("IExplore", "WWW_GetWindowInfo", "i"), "x");  // the first server stays
}

TEST(Dde, AGoneOrFailingServerAnswersNothing) {
    auto reg = registerService("S", "T", [](std::string_view item) -> std::optional<std::string> {
        if (item == "throw") throw std::runtime_error("broken");
        return std::string(item);
    });
    auto c = Conversation::connect("S", "T");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->request("throw"), std::nullopt);
    EXPECT_EQ(c->request("ok"), "ok");
    reg.reset();
    // The conversation holds no live handler after the reset, and the freed name can be registered
    // again.
    EXPECT_EQ(c->request("ok"), std::nullopt);  // an open conversation outlives its server safely
    EXPECT_FALSE(Conversation::connect("S", "T"));
    auto again = registerService("S", "T", [](std::string_view) { return std::string("new"); });
    EXPECT_TRUE(again);  // the name is free again
}

TEST(Dde, EndingARegistrationWaitsForTheRequestInProgress) {
    std::atomic<bool> inHandler{false}, release{false}, handlerDone{false};
    auto reg = registerService("S", "T", [&](std::string_view) {
        inHandler = true;
        while (!release) std::this_thread::yield();
        handlerDone = true;
        return std::string("late");
    });
    std::optional<std::string> answer;
    std::thread client([&] { answer = requestOnce("S", "T", "i"); });
    while (!inHandler) std::this_thread::yield();
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        reg.reset();
        ended = true;
        // This check runs on the ending thread, so reset must have blocked until the handler
        // returned "late".
        EXPECT_TRUE(handlerDone);  // never returned while the handler ran
    });
    release = true;
    client.join();
    ender.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(answer, "late");
}
