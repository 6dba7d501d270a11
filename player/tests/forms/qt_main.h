// GoogleTest main for the widget tests: one QApplication for the process,
// headless unless told otherwise (test discovery runs it without the
// tests' environment).
#pragma once

#include <QApplication>
#include <gtest/gtest.h>

#define KESTREL_QT_TEST_MAIN                        \
    int main(int argc, char** argv) {               \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) \
            qputenv("QT_QPA_PLATFORM", "offscreen");    \
        QApplication app(argc, argv);               \
        ::testing::InitGoogleTest(&argc, argv);     \
        return RUN_ALL_TESTS();                     \
    }
