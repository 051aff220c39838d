# Adds every child directory that has a CMakeLists.txt, in name order, except
# those that MIVO_SKIP lists (for a partial build).
function(mivo_add_child_directories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt AND NOT child IN_LIST MIVO_SKIP)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
