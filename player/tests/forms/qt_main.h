// GoogleTest main for the widget tests: one QApplication for the process.
#pragma once

#include <QApplication>
#include <gtest/gtest.h>

#define KESTREL_QT_TEST_MAIN                        \
    int main(int argc, char** argv) {               \
        QApplication app(argc, argv);               \
        ::testing::InitGoogleTest(&argc, argv);     \
        return RUN_ALL_TESTS();                     \
    }
