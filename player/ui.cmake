# Kestrel's window side: the forms and controls (Qt 6 Widgets), the program
# and their tests. Included by this folder's CMakeLists.txt.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

# The calendar and the picture button, usable without the main window.
add_library(kestrel_controls STATIC
  src/forms/DrawCalendar.cpp src/forms/DrawCalendar.h
  src/forms/ImageButton.cpp src/forms/ImageButton.h)
set_target_properties(kestrel_controls PROPERTIES AUTOMOC ON)
target_include_directories(kestrel_controls PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src/forms)
target_link_libraries(kestrel_controls PUBLIC Qt6::Widgets)

# The main window, its settings, texts and skin.
add_library(kestrel_forms STATIC
  src/forms/LocalReplayForm.cpp src/forms/LocalReplayForm.h src/forms/LocalReplayForm.ui
  src/forms/TimeMode.cpp src/forms/time_bars.cpp src/forms/time_bars.h
  src/forms/FileMode.cpp src/forms/ClipCut.cpp src/forms/ClipCut.h
  src/forms/Snapshots.cpp src/forms/Snapshots.h
  src/forms/Globals.h
  src/forms/PlayerResources.cpp src/forms/PlayerResources.h
  src/forms/settings.cpp src/forms/settings.h
  src/forms/skintools.cpp src/forms/skintools.h
  src/forms/Volume.cpp src/forms/Volume.h
  src/forms/HintPause.cpp src/forms/HintPause.h
  src/forms/BurnForm.cpp src/forms/BurnForm.h
  src/forms/ShowBMPForm.cpp src/forms/ShowBMPForm.h
  src/forms/check_lists.cpp src/forms/check_lists.h
  src/forms/program.cpp src/forms/program.h
  resources/player.qrc)
set_target_properties(kestrel_forms PROPERTIES AUTOMOC ON AUTOUIC ON AUTORCC ON)
find_package(Qt6 REQUIRED COMPONENTS PrintSupport)
target_link_libraries(kestrel_forms PUBLIC kestrel_controls kestrel_core platform_qt Qt6::Widgets Qt6::PrintSupport)
# The form class inherits the generated Ui class.
target_include_directories(kestrel_forms PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/kestrel_forms_autogen/include)

add_executable(Kestrel src/main.cpp)
target_link_libraries(Kestrel PRIVATE kestrel_forms)
install(TARGETS Kestrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES dvrstation-kestrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

add_executable(kestrel_controls_tests tests/forms/calendar_test.cpp tests/forms/image_button_test.cpp)
target_link_libraries(kestrel_controls_tests PRIVATE kestrel_controls Qt6::Test GTest::gtest)
target_include_directories(kestrel_controls_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/forms)
dvr_discover_tests(kestrel_controls_tests TEST_PREFIX "Kestrel." PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)

add_executable(kestrel_forms_tests tests/forms/main_window_test.cpp)
target_link_libraries(kestrel_forms_tests PRIVATE kestrel_forms Qt6::Test GTest::gtest)
# The recording fixtures of the index's tests.
target_include_directories(kestrel_forms_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/forms
                           ${CMAKE_CURRENT_SOURCE_DIR}/tests/core)
dvr_discover_tests(kestrel_forms_tests TEST_PREFIX "Kestrel." PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)

# The burning dialog on fake recorders and pseudo-drives; the snapshot browser.
add_executable(kestrel_burn_tests tests/forms/burn_form_test.cpp tests/forms/show_bmp_form_test.cpp)
target_link_libraries(kestrel_burn_tests PRIVATE kestrel_forms Qt6::Test GTest::gtest)
target_include_directories(kestrel_burn_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/forms
                           ${CMAKE_CURRENT_SOURCE_DIR}/tests/core)
dvr_discover_tests(kestrel_burn_tests TEST_PREFIX "Kestrel." PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)

# Two processes of the program, with the owner program beside them.
add_executable(kestrel_process_tests tests/forms/process_test.cpp)
target_link_libraries(kestrel_process_tests PRIVATE platform GTest::gtest_main)
target_compile_definitions(kestrel_process_tests PRIVATE KESTREL="$<TARGET_FILE:Kestrel>"
                           WINOWNER="$<TARGET_FILE:winowner>")
add_dependencies(kestrel_process_tests Kestrel winowner)
dvr_discover_tests(kestrel_process_tests TEST_PREFIX "Kestrel.")

# A request to end with each dialog open, or while a save or a copy runs:
# the program's own start in a child process, signalled by the test.
add_executable(kestrel_end_tests tests/forms/end_request_test.cpp)
target_link_libraries(kestrel_end_tests PRIVATE kestrel_forms GTest::gtest_main)
dvr_discover_tests(kestrel_end_tests TEST_PREFIX "Kestrel.")

# A real X server (Xvfb) shows the window; skipped (77) when Xvfb or
# ImageMagick is missing.
add_test(NAME Kestrel.Screenshot
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/forms/screenshot_test.sh $<TARGET_FILE:Kestrel>
                 ${CMAKE_CURRENT_BINARY_DIR}/screenshot)
set_tests_properties(Kestrel.Screenshot PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK xvfb)

# Play from the time bars on a real X server: a day of four channels, the
# grids clicked and play pressed with xdotool; skipped (77) when a tool is
# missing.
add_test(NAME Kestrel.TimePlayScreenshot
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/forms/time_play_screenshot.sh $<TARGET_FILE:Kestrel>
                 $<TARGET_FILE_DIR:recwrite> ${PROJECT_SOURCE_DIR}/tools ${CMAKE_CURRENT_BINARY_DIR}/time_play)
# One X server at a time: the screenshot tests take turns, so that their
# programs do not compete for the processor.
set_tests_properties(Kestrel.TimePlayScreenshot PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RESOURCE_LOCK xvfb)

# Lock-step play of 16 windows as a user sees it (Xvfb at 1280 x 1024): a day
# of grey recordings whose pictures tell their time, every channel ticked, a
# click on the bars, play, Stop and Play again; every window's time read from
# screenshots. Skipped (77) when a tool is missing. Labelled `xvfb`, as it
# needs an X server of its own; the plain pass of scripts/test runs it.
add_test(NAME Kestrel.LockStepScreenshot
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/forms/lockstep_screenshot.sh $<TARGET_FILE:Kestrel>
                 $<TARGET_FILE_DIR:recwrite> ${PROJECT_SOURCE_DIR}/tools ${CMAKE_CURRENT_BINARY_DIR}/lockstep)
# It runs alone: it measures what a user sees of the play's pace, which the
# suite's other tests, run beside it, would take from the player.
set_tests_properties(Kestrel.LockStepScreenshot PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RESOURCE_LOCK xvfb
                     LABELS xvfb RUN_SERIAL TRUE)

# The bottom panel's pages on real X servers of four sizes: the hour grid's
# scroll bar and the file page end on the screen; skipped (77) when a tool is
# missing.
add_test(NAME Kestrel.BottomPanelScreenshot
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/forms/bottom_panel_screenshot.sh $<TARGET_FILE:Kestrel>
                 ${CMAKE_CURRENT_BINARY_DIR}/bottom_panel)
set_tests_properties(Kestrel.BottomPanelScreenshot PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RESOURCE_LOCK xvfb)
