# The blocks of Markdown documents, as README.md and docs/*.md hold them:
# indented (four spaces or a tab, after a blank line) and fenced (``` or
# ~~~). Each block goes into a file DIR/NNN, and a line of DIR/index says
# "NNN<TAB>KIND<TAB>FILE:LINE<TAB>REASON": KIND is run, skip (the line before
# it is <!-- not run: REASON -->) or output (<!-- output -->). A line
# "---<TAB>bad<TAB>FILE:LINE<TAB>WHAT" is a mark that marks nothing, or an
# HTML comment that is no mark.
#
#   awk -v dir=DIR -f doc_blocks.awk FILE.md...
function start(kind, reason) {
  n++
  path = sprintf("%s/%03d", dir, n)
  printf "" > path
  printf "%03d\t%s\t%s:%d\t%s\n", n, kind, FILENAME, FNR, reason > (dir "/index")
  mark = ""; marked = ""; blanks = 0
}
function stop() { if (path != "") close(path); path = ""; indented = 0 }
function bad(what) { printf "---\tbad\t%s:%d\t%s\n", FILENAME, FNR, what > (dir "/index") }
FNR == 1 { stop(); fenced = 0; previous_blank = 1; mark = "" }
fenced {
  if ($0 ~ /^(   |  | )?(```|~~~)[ \t]*$/) { fenced = 0; stop(); previous_blank = 0 }
  else print > path
  next
}
indented {
  if ($0 ~ /^(    |\t)/) {
    for (; blanks > 0; blanks--) print "" > path
    sub(/^(    |\t)/, ""); print > path; next
  }
  if ($0 ~ /^[ \t]*$/) { blanks++; next }
  previous_blank = blanks > 0; stop()
}
/^(   |  | )?(```|~~~)/ { start(mark == "" ? "run" : mark, marked); fenced = 1; next }
/^[ \t]*$/ { previous_blank = 1; next }
(previous_blank || mark != "") && /^(    |\t)/ {
  start(mark == "" ? "run" : mark, marked); indented = 1
  sub(/^(    |\t)/, ""); print > path; next
}
mark != "" { bad("a mark before no block"); mark = "" }
/^<!--/ {
  if ($0 ~ /^<!-- not run: [^ ].* -->$/) {
    mark = "skip"; marked = $0; sub(/^<!-- not run: /, "", marked); sub(/ -->$/, "", marked)
  } else if ($0 == "<!-- output -->") mark = "output"
  else bad("an HTML comment that is no mark: " $0)
  previous_blank = 0; next
}
{ previous_blank = 0 }
