# ui/layout_table.inc from ui/layout.json: the window's layout as a C++ table (ui/layout.h
# declares its types). Written at configure time; an edit of the JSON file configures again.
#   vashelo_layout_table(<json file> <output file>)

# A JSON string as a C++ string literal.
function(_vashelo_layout_literal out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Member <key> of control <index>, or <default> when the control does not name it.
function(_vashelo_layout_member out json index key default)
    string(JSON value ERROR_VARIABLE missing GET "${json}" controls ${index} ${key})
    if(missing)
        set(value "${default}")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A box as QRect(left, top, width, height).
function(_vashelo_layout_rect out json)
    set(numbers)
    foreach(i RANGE 3)
        string(JSON n GET "${json}" ${ARGN} ${i})
        list(APPEND numbers ${n})
    endforeach()
    list(JOIN numbers ", " numbers)
    set(${out} "QRect(${numbers})" PARENT_SCOPE)
endfunction()

function(_vashelo_layout_bool out value)
    if(value)
        set(${out} true PARENT_SCOPE)
    else()
        set(${out} false PARENT_SCOPE)
    endif()
endfunction()

# <value> looked up in the pairs "name=C++ spelling" that follow; anything else stops configuring.
function(_vashelo_layout_choice out what value)
    foreach(pair ${ARGN})
        string(REPLACE "=" ";" pair "${pair}")
        list(GET pair 0 name)
        list(GET pair 1 spelling)
        if(value STREQUAL name)
            set(${out} "${spelling}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
    message(FATAL_ERROR "ui/layout.json: ${what} \"${value}\" is none of: ${ARGN}")
endfunction()

function(vashelo_layout_table json_file output)
    file(READ "${json_file}" json)
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 "${json_file}")

    string(JSON title GET "${json}" window title)
    _vashelo_layout_literal(title "${title}")
    _vashelo_layout_rect(geometry "${json}" window geometry)
    string(JSON font GET "${json}" window font)
    _vashelo_layout_literal(font "${font}")
    string(JSON font_size GET "${json}" window fontSize)
    set(window "inline constexpr WindowLayout kWindow = {${title}, ${geometry}, ${font}, ${font_size}};")

    set(colour_names)
    set(colours)
    string(JSON colour_count LENGTH "${json}" colours)
    math(EXPR last "${colour_count} - 1")
    foreach(i RANGE ${last})
        string(JSON name MEMBER "${json}" colours ${i})
        string(JSON red GET "${json}" colours ${name} 0)
        string(JSON green GET "${json}" colours ${name} 1)
        string(JSON blue GET "${json}" colours ${name} 2)
        string(SUBSTRING "${name}" 0 1 first)
        string(TOUPPER "${first}" first)
        string(SUBSTRING "${name}" 1 -1 rest)
        list(APPEND colour_names "${name}=Colour::${first}${rest}")
        string(APPEND colours "    ${first}${rest},\n")
        string(APPEND colour_values "    {${red}, ${green}, ${blue}},\n")
    endforeach()

    set(ids)
    set(rows)
    string(JSON count LENGTH "${json}" controls)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
        string(JSON id GET "${json}" controls ${i} id)
        string(JSON name GET "${json}" controls ${i} name)
        _vashelo_layout_literal(name "${name}")
        string(JSON kind GET "${json}" controls ${i} kind)
        _vashelo_layout_choice(kind kind "${kind}" picture=Kind::Picture icon=Kind::Icon
                               label=Kind::Label button=Kind::Button)
        _vashelo_layout_rect(box "${json}" controls ${i} box)
        _vashelo_layout_member(cursor "${json}" ${i} cursor arrow)
        _vashelo_layout_choice(cursor cursor "${cursor}" arrow=Qt::ArrowCursor
                               hand=Qt::PointingHandCursor)
        _vashelo_layout_member(enabled "${json}" ${i} enabled ON)
        _vashelo_layout_bool(enabled "${enabled}")
        _vashelo_layout_member(visible "${json}" ${i} visible ON)
        _vashelo_layout_bool(visible "${visible}")
        _vashelo_layout_member(hint "${json}" ${i} hint "")
        _vashelo_layout_literal(hint "${hint}")
        _vashelo_layout_member(show_hint "${json}" ${i} showHint OFF)
        _vashelo_layout_bool(show_hint "${show_hint}")
        _vashelo_layout_member(role "${json}" ${i} role none)
        _vashelo_layout_choice(role role "${role}" none=Role::None button=Role::Button
                               text=Role::StaticText link=Role::Link)
        _vashelo_layout_member(font_size "${json}" ${i} fontSize 0)
        _vashelo_layout_member(bold "${json}" ${i} bold OFF)
        _vashelo_layout_bool(bold "${bold}")
        _vashelo_layout_member(colour "${json}" ${i} colour none)
        _vashelo_layout_choice(colour colour "${colour}" none=Colour::None ${colour_names})
        _vashelo_layout_member(align "${json}" ${i} align left)
        _vashelo_layout_choice(align alignment "${align}" left=Qt::AlignLeft
                               right=Qt::AlignRight hcenter=Qt::AlignHCenter)
        _vashelo_layout_member(auto_size "${json}" ${i} autoSize OFF)
        _vashelo_layout_bool(auto_size "${auto_size}")
        foreach(text caption accessibleName accessibleDescription)
            _vashelo_layout_member(value "${json}" ${i} ${text} "")
            _vashelo_layout_literal(${text} "${value}")
        endforeach()
        string(APPEND ids "    ${id},\n")
        string(APPEND rows "    {ControlId::${id}, ${name}, ${kind}, ${box}, ${cursor}, ${enabled}, "
               "${visible}, ${hint}, ${show_hint}, ${role}, ${font_size}, ${bold}, ${colour}, "
               "${align}, ${auto_size}, ${caption}, ${accessibleName}, "
               "${accessibleDescription}},\n")
    endforeach()

    file(CONFIGURE OUTPUT "${output}" CONTENT "// Made from ui/layout.json by cmake/LayoutTable.cmake: edit that file, not this one.
// Included by ui/layout.h alone.

enum class ControlId : int {
${ids}};

enum class Colour : int {
    None,
${colours}};

${window}

inline constexpr Rgb kColours[] = {
    {0, 0, 0},
${colour_values}};

inline constexpr ControlLayout kControls[] = {
${rows}};
" @ONLY)
endfunction()
