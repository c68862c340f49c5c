# A room is a folder with one job, built as one library that links only the
# rooms it may use. The folder is reachable from the include path only
# through a directory of the build tree that holds it alone (a link to it),
# and that directory reaches only the room itself and what links it. So a
# file that includes a header of a room its own room does not link fails to
# compile: the build enforces the arrows between rooms.

# hello_stage_folder(<name> <folder> <variable>): makes the directory that
# holds only `folder` (as a link to the source folder) and stores its path
# in `variable`.
function(hello_stage_folder name folder variable)
  set(root ${CMAKE_BINARY_DIR}/rooms/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${variable} ${root} PARENT_SCOPE)
endfunction()

# hello_room(<target> FOLDER <folder> SOURCES <files> [USES <rooms>] [PRIVATE <libraries>]):
# the library of one room. USES names the rooms below it that it may include
# (and that its users may then include too); PRIVATE names libraries its
# sources use without showing them in its headers.
function(hello_room target)
  cmake_parse_arguments(ROOM "" "FOLDER" "SOURCES;USES;PRIVATE" ${ARGN})
  hello_stage_folder(${target} ${ROOM_FOLDER} root)
  list(TRANSFORM ROOM_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/${ROOM_FOLDER}/)
  add_library(${target} STATIC ${ROOM_SOURCES})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PUBLIC ${ROOM_USES} PRIVATE ${ROOM_PRIVATE})
endfunction()
