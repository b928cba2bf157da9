# The link of linewd and linewdctl. A program of ours does a few microseconds
# of work per probe, so what it costs is mostly its start and its resident
# pages: with libstdc++ as a shared library the dynamic loader spends longer
# on its relocations than the probe takes, and its pages make up most of
# the idle service's memory. Linked in statically, only the parts used come
# along; sections that nothing refers to are dropped. SQLite stays the
# distribution's shared library, maintained (and patched) there, whose
# clean pages every program that maps it shares.
#
# Under the sanitizers the runtime libraries must stay shared, so the
# options are left out there.
if(NOT WIN32 AND NOT LW_SANITIZE AND NOT LW_TSAN)
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

function(lw_small_footprint target)
  if(NOT WIN32 AND NOT LW_SANITIZE AND NOT LW_TSAN)
    target_link_options(${target} PRIVATE
      -static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed -Wl,-O1)
  endif()
endfunction()
