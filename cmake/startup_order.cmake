# Start-up function ordering of the optimised program, in one place.
#
# Every function gets a section of its own (included before the libraries are
# declared, so that all of them are compiled so), and the program's link places
# the functions start-up runs side by side at the head of the text, in the
# order of a list written by scripts/startup_order.py. A window at rest then
# maps the pages they fill rather than most of the binary: each page touched
# maps its neighbours. mold cannot order by symbol, lld can; names no longer in
# the program are skipped (bench/startup.py prints how many still resolve).

include(CheckLinkerFlag)

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options(-ffunction-sections)
endif()

# corvane_order_startup(TARGET LIST): links TARGET with LIST as its symbol order.
function(corvane_order_startup target list)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  check_linker_flag(CXX "-fuse-ld=lld" CORVANE_HAS_LLD)
  if(CORVANE_HAS_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld "-Wl,--symbol-ordering-file=${list}"
      -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list})
  endif()
endfunction()
