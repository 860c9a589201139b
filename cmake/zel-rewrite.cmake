# Rewrites of generated code and of the runtime's source. Each says how often its pattern must
# occur, so that a generator or runtime whose output changed shape fails the build loudly instead
# of leaving a rewrite undone or done in a place it was not meant for.

# zel_rewrite(VAR FROM TO COUNT WHAT): replaces every FROM in the text of VAR by TO; FROM must
# occur exactly COUNT times.
function(zel_rewrite var from to expected what)
  string(REPLACE "${from}" "" _without "${${var}}")
  string(LENGTH "${${var}}" _with_length)
  string(LENGTH "${_without}" _without_length)
  string(LENGTH "${from}" _from_length)
  math(EXPR _found "(${_with_length} - ${_without_length}) / ${_from_length}")
  if(NOT _found EQUAL ${expected})
    message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: expected ${expected} of ${what}, found ${_found}")
  endif()
  string(REPLACE "${from}" "${to}" _out "${${var}}")
  set(${var} "${_out}" PARENT_SCOPE)
endfunction()

# zel_rewrite_regex(VAR REGEX REPLACEMENT COUNT WHAT): the same with a regular expression, which
# must match exactly COUNT times.
function(zel_rewrite_regex var regex replacement expected what)
  set(_mark "@zel-rewrite-match@")
  string(REGEX REPLACE "${regex}" "${_mark}" _marked "${${var}}")
  string(REPLACE "${_mark}" "" _unmarked "${_marked}")
  string(LENGTH "${_marked}" _marked_length)
  string(LENGTH "${_unmarked}" _unmarked_length)
  string(LENGTH "${_mark}" _mark_length)
  math(EXPR _found "(${_marked_length} - ${_unmarked_length}) / ${_mark_length}")
  if(NOT _found EQUAL ${expected})
    message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: expected ${expected} of ${what}, found ${_found}")
  endif()
  string(REGEX REPLACE "${regex}" "${replacement}" _out "${${var}}")
  set(${var} "${_out}" PARENT_SCOPE)
endfunction()
