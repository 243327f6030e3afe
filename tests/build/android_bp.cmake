add_test(NAME AndroidBp.ListsEveryServiceSourceAndNoStandIn
        COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_android_bp.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(AndroidBp.ListsEveryServiceSourceAndNoStandIn PROPERTIES LABELS unit)
