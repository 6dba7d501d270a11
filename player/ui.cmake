# Kestrel's window side: the forms and controls (Qt 6 Widgets), the program
# and their tests. Included by this folder's CMakeLists.txt.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

add_library(kestrel_controls STATIC
  src/forms/DrawCalendar.cpp src/forms/DrawCalendar.h
  src/forms/ImageButton.cpp src/forms/ImageButton.h)
set_target_properties(kestrel_controls PROPERTIES AUTOMOC ON)
target_include_directories(kestrel_controls PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src/forms)
target_link_libraries(kestrel_controls PUBLIC Qt6::Widgets)

add_executable(kestrel_controls_tests tests/forms/calendar_test.cpp tests/forms/image_button_test.cpp)
target_link_libraries(kestrel_controls_tests PRIVATE kestrel_controls Qt6::Test GTest::gtest)
target_include_directories(kestrel_controls_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/forms)
gtest_discover_tests(kestrel_controls_tests TEST_PREFIX "Kestrel." PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
