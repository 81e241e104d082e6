# Writes quiltora(1) from the command's own help, so the page lists the
# options the module declares and never drifts from them. Run as
#   cmake -DQUILTORA=exe -DPLUGIN=module -DOUTPUT=file -DVERSION=x.y.z -P man_page.cmake
cmake_policy(VERSION 3.25)
set(ENV{QUILTORA_PLUGIN} "${PLUGIN}")

function(help_of out)
  execute_process(COMMAND "${QUILTORA}" ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "quiltora ${ARGN} --help failed (${status})")
  endif()
  # roff: backslashes escaped, and no line may start with a control character.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  # The build folder's path is not the installed one.
  string(REPLACE "${QUILTORA}" "quiltora" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_of(main)
help_of(render render)
help_of(info info)
help_of(panel panel)
help_of(slurm farm slurm)

file(WRITE "${OUTPUT}" ".TH QUILTORA 1 \"\" \"quiltora ${VERSION}\" \"User Commands\"
.SH NAME
quiltora \\- render the Quiltora pattern effect through its offline host
.SH SYNOPSIS
.B quiltora
[\\fB\\-\\-plugin\\fR \\fIPATH\\fR] \\fBrender\\fR|\\fBinfo\\fR|\\fBpanel\\fR|\\fBfarm slurm\\fR [\\fIoptions\\fR]
.br
.B quiltora \\-\\-version
.SH DESCRIPTION
quiltora loads the Quiltora module (from \\fB\\-\\-plugin\\fR, \\fB$QUILTORA_PLUGIN\\fR, beside the
command, or an installed tree's lib/quiltora/) and renders stills and sequences
the way a host does. \\fBfarm slurm\\fR sends a sequence to a Slurm cluster as a job
array of ordinary \\fBrender\\fR chunks. The sections below are the command's own help.
.SH OPTIONS
.nf
${main}
.fi
.SH RENDER
.nf
${render}
.fi
.SH FARM SLURM
.nf
${slurm}
.fi
.SH INFO
.nf
${info}
.fi
.SH PANEL
.nf
${panel}
.fi
.SH EXIT STATUS
0 when every frame asked for is written (or, with \\fB\\-\\-skip\\-existing\\fR, already there);
1 when the module, an image or a write fails; 2 for a usage error; 128 + the signal when
interrupted.
.SH FILES
/usr/lib/quiltora/Quiltora.so, /usr/lib/quiltora/Quiltora.pipl: the module and its description.
.br
/usr/share/quiltora/presets/: the example presets.
")
