# Rewrites of generated code and of the runtime's source. Each says how often its pattern must
# occur, so that a generator or runtime whose output changed shape fails the build loudly instead
# of leaving a rewrite undone or done in a place it was not meant for.

# Fails unless NEEDLE occurs exactly EXPECTED times in TEXT.
function(_zel_expect_count text needle expected what)
  string(REPLACE "${needle}" "" _without "${text}")
  string(LENGTH "${text}" _with_length)
  string(LENGTH "${_without}" _without_length)
  string(LENGTH "${needle}" _needle_length)
  math(EXPR _found "(${_with_length} - ${_without_length}) / ${_needle_length}")
  if(NOT _found EQUAL ${expected})
    message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: expected ${expected} of ${what}, found ${_found}")
  endif()
endfunction()

# zel_rewrite(VAR FROM TO COUNT WHAT): replaces every FROM in the text of VAR by TO; FROM must
# occur exactly COUNT times.
function(zel_rewrite var from to expected what)
  _zel_expect_count("${${var}}" "${from}" ${expected} "${what}")
  string(REPLACE "${from}" "${to}" _out "${${var}}")
  set(${var} "${_out}" PARENT_SCOPE)
endfunction()

# zel_rewrite_regex(VAR REGEX REPLACEMENT COUNT WHAT): the same with a regular expression, which
# must match exactly COUNT times (each match is counted as a mark put in its place).
function(zel_rewrite_regex var regex replacement expected what)
  set(_mark "@zel-rewrite-match@")
  string(REGEX REPLACE "${regex}" "${_mark}" _marked "${${var}}")
  _zel_expect_count("${_marked}" "${_mark}" ${expected} "${what}")
  string(REGEX REPLACE "${regex}" "${replacement}" _out "${${var}}")
  set(${var} "${_out}" PARENT_SCOPE)
endfunction()
