# Locations written into the kit's pkg-config files. (D-024)
# zelk_pc_locations(LIBDIR INCLUDEDIR) sets ZELK_PC_DIR (where the .pc files
# go, LIBDIR/pkgconfig), ZELK_PC_PREFIX, ZELK_PC_LIBDIR and ZELK_PC_INCLUDEDIR.
# The prefix is found from the file's own place: ${pcfiledir} and as many
# ".." as the pkgconfig folder lies below the prefix. So the files are right
# for any libdir (lib, lib64, lib/<multiarch>), for an install prefix given
# only at install time (cmake --install --prefix) and in a staging folder
# (DESTDIR), with or without PKG_CONFIG_SYSROOT_DIR. An absolute libdir or
# includedir is written as it stands (a pkgconfig folder outside the prefix
# then names the prefix CMAKE_INSTALL_PREFIX).
function(zelk_pc_locations libdir includedir)
  set(pcdir "${libdir}/pkgconfig")
  if(IS_ABSOLUTE "${pcdir}")
    set(prefix "${CMAKE_INSTALL_PREFIX}")
  else()
    string(REGEX REPLACE "/+" "/" up "${pcdir}")
    string(REGEX REPLACE "^\\./|/$" "" up "${up}")
    string(REGEX REPLACE "[^/]+" ".." up "${up}")
    set(prefix "\${pcfiledir}/${up}")
  endif()
  foreach(kind libdir includedir)
    if(IS_ABSOLUTE "${${kind}}")
      set(value "${${kind}}")
    else()
      set(value "\${prefix}/${${kind}}")
    endif()
    string(TOUPPER ${kind} up_kind)
    set(ZELK_PC_${up_kind} "${value}" PARENT_SCOPE)
  endforeach()
  set(ZELK_PC_DIR "${pcdir}" PARENT_SCOPE)
  set(ZELK_PC_PREFIX "${prefix}" PARENT_SCOPE)
endfunction()
