// Completion scripts for bash, zsh, fish and PowerShell. They only ask the program's completion
// request command for candidates; they never evaluate what it prints.
#include <string_view>

#include "cli/command.h"
#include "cli/completion.h"

namespace kedo::cli {

namespace {

// Bash has no descriptions: it asks the NoDesc variant. It splits the line itself (so that '='
// and ':' stay inside words for the program) and filters by plain prefix comparison, never with
// `compgen -W`, which would expand candidate text as shell words.
constexpr std::string_view kBashScript =
    R"SCRIPT(# bash completion for @PROG@                                 -*- shell-script -*-
#
# Load into the running shell:
#   source <(@PROG@ completion bash)

__@FUNC@_complete() {
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words=()
    read -r -a words <<<"$line"
    # A blank before the cursor starts a new, still empty word.
    if [[ ${#words[@]} -eq 0 || $line == *[[:space:]] ]]; then
        words+=("")
    fi
    local cur=${words[${#words[@]}-1]}
    # Bash replaces only its own current word, which starts after the last '=' or ':'; the
    # candidates lose the part of the whole word that comes before it.
    local bashcur=${COMP_WORDS[COMP_CWORD]}
    local prefix=""
    if [[ $cur == *"$bashcur" ]]; then
        prefix=${cur:0:${#cur}-${#bashcur}}
    fi

    local prog=${words[0]}
    if [[ $prog == "~/"* ]]; then
        prog=$HOME/${prog:2}
    fi
    local out
    out=$("$prog" __completeNoDesc "${words[@]:1}" 2>/dev/null)

    local -a cands=()
    local l
    while IFS= read -r l; do
        cands+=("$l")
    done <<<"$out"
    local directive=1
    if [[ ${cands[-1]} =~ ^:([0-9]+)$ ]]; then
        directive=${BASH_REMATCH[1]}
        unset 'cands[-1]'
    fi

    COMPREPLY=()
    if (( directive & 1 )); then
        return 0
    fi
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( directive & 32 )); then
        compopt -o nosort 2>/dev/null
    fi
    local c
    if (( directive & 8 )); then
        # The candidates are file extensions.
        compopt -o filenames 2>/dev/null
        for c in "${cands[@]}"; do
            if [[ -n $c ]]; then
                mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -f -X "!*.$c" -- "$bashcur")
            fi
        done
        mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen -d -- "$bashcur")
        return 0
    fi
    if (( directive & 16 )); then
        # Directories only; a single candidate names the directory to look in.
        compopt -o filenames 2>/dev/null
        if [[ -n ${cands[0]-} ]]; then
            mapfile -t COMPREPLY < <(cd -- "${cands[0]}" 2>/dev/null && compgen -d -- "$bashcur")
        else
            mapfile -t COMPREPLY < <(compgen -d -- "$bashcur")
        fi
        return 0
    fi
    for c in "${cands[@]}"; do
        if [[ -n $c && $c == "$cur"* ]]; then
            COMPREPLY+=("${c:${#prefix}}")
        fi
    done
    if (( ${#COMPREPLY[@]} == 0 && !(directive & 4) )); then
        compopt -o filenames 2>/dev/null
        # Right after "--name=" bash's current word is the '=' itself.
        local fpre="" fcur=$bashcur
        if [[ $fcur == [=:] ]]; then
            fpre=$fcur
            fcur=""
        fi
        mapfile -t COMPREPLY < <(compgen -f -- "$fcur")
        if [[ -n $fpre ]]; then
            COMPREPLY=("${COMPREPLY[@]/#/$fpre}")
        fi
    fi
    return 0
}

complete -F __@FUNC@_complete @PROG@
)SCRIPT";

// Zsh shows descriptions through _describe; words are unquoted with (Q), never evaluated.
constexpr std::string_view kZshScript = R"SCRIPT(#compdef @PROG@
# zsh completion for @PROG@
#
# Save as _@PROG@ in a directory of $fpath (compinit must run in .zshrc), or load into the
# running shell with:
#   source <(@PROG@ completion zsh)

_@FUNC@() {
    local -a args lines comps opts globs
    local out line word desc directive prog
    prog=${(Q)words[1]}
    args=("${(@Q)words[2,CURRENT]}")
    out=$("$prog" __complete "${args[@]}" 2>/dev/null)
    lines=("${(@f)out}")
    directive=${lines[-1]}
    if [[ $directive != :<-> ]]; then
        return 1
    fi
    directive=${directive#:}
    lines=("${(@)lines[1,-2]}")
    if (( directive & 1 )); then
        return 1
    fi
    if (( directive & 8 )); then
        # The candidates are file extensions.
        for line in "${lines[@]}"; do
            [[ -n $line ]] && globs+=("*.$line")
        done
        _files -g "(${(j:|:)globs})"
        return
    fi
    if (( directive & 16 )); then
        if [[ -n ${lines[1]-} ]]; then
            _files -W "${lines[1]}" -/
        else
            _files -/
        fi
        return
    fi
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        word=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        word=${word//:/\\:}
        comps+=("$word${desc:+:$desc}")
    done
    if (( ${#comps} == 0 )); then
        if (( directive & 4 )); then
            return 1
        fi
        # An option value given as --name=value: complete the part after '='.
        [[ ${words[CURRENT]} == -*=* ]] && compset -P '*='
        _files
        return
    fi
    (( directive & 2 )) && opts+=(-S '')
    if (( directive & 32 )); then
        _describe -V -t @FUNC@-values completions comps "${opts[@]}"
    else
        _describe -t @FUNC@-values completions comps "${opts[@]}"
    fi
}

if [[ ${funcstack[1]-} == _@FUNC@ ]]; then
    # Autoloaded from $fpath: this file is the body of _@FUNC@ itself.
    _@FUNC@ "$@"
elif (( ${+functions[compdef]} )); then
    compdef _@FUNC@ @PROG@
fi
)SCRIPT";

// Fish: one rule whose condition asks the program; when the condition fails (no candidates and
// file names allowed) fish falls back to file names by itself.
constexpr std::string_view kFishScript = R"SCRIPT(# fish completion for @PROG@
#
# Load into the running shell:
#   @PROG@ completion fish | source

function __@FUNC@_prepare --description 'Ask @PROG@ for the candidates of the command line'
    set -g __@FUNC@_results
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] @REQUEST@ $tokens[2..-1] $current 2>/dev/null)
    set -l directive 1
    if string match -qr '^:[0-9]+$' -- "$out[-1]"
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "bitand($directive, 1)") -ne 0
        return 0
    end
    if test (math "bitand($directive, 8)") -ne 0
        for ext in $out
            test -n "$ext"; and set -a __@FUNC@_results (__fish_complete_suffix $current .$ext)
        end
        return 0
    end
    if test (math "bitand($directive, 16)") -ne 0
        set -g __@FUNC@_results (__fish_complete_directories $current)
        return 0
    end
    set -l cands
    for c in $out
        test -n "$c"; and set -a cands $c
    end
    if test (math "bitand($directive, 32)") -eq 0; and test (count $cands) -gt 1
        set cands (printf '%s\n' $cands | LC_ALL=C command sort)
    end
    if test (math "bitand($directive, 2)") -ne 0; and test (count $cands) -eq 1
        # Fish adds a blank after a single candidate unless it ends in one of / = @ :; a second,
        # longer candidate stops that.
        set -l word (string split -m 1 \t -- $cands[1])[1]
        if not string match -qr '[/=@:]$' -- $word
            set -a cands $word.
        end
    end
    set -g __@FUNC@_results $cands
    if test (count $cands) -eq 0; and test (math "bitand($directive, 4)") -eq 0
        return 1
    end
    return 0
end

function __@FUNC@_results
    printf '%s\n' $__@FUNC@_results
end

complete -c @PROG@ -e
complete -c @PROG@ -k -f -n '__@FUNC@_prepare' -a '(__@FUNC@_results)'
)SCRIPT";

// The completer cuts the line at the cursor, splits it at blanks, and asks the program about the
// last word with the earlier ones as context. With the cursor right after "tool serve --po" it
// runs "tool __completeNoDesc serve --po". The last output line, such as ":4", holds the
// directive; without one it stays 1 and nothing is offered. Unless bit 32 is set, candidates are
// sorted here. Unless bit 2 is set, the inserted text gets a trailing blank while the menu shows
// the bare word. The request name is spelled out here, so a change to kCompleteNoDescCmdName must
// be repeated in this text.
constexpr std::string_view kPowerShellScript = R"SCRIPT(# powershell completion for @PROG@
#
# Load into the running shell:
#   @PROG@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $Line = $CommandAst.Extent.ToString()
    if ($Line.Length -gt $CursorPosition) {
        $Line = $Line.Substring(0, $CursorPosition)
    }
    $Words = @($Line.Split(' ', [System.StringSplitOptions]::RemoveEmptyEntries))
    $Program = $Words[0]
    $Rest = @()
    if ($Words.Count -gt 1) {
        $Rest = @($Words[1..($Words.Count - 1)])
    }
    # A blank before the cursor starts a new, still empty word.
    if ($Line.EndsWith(' ')) {
        $ToComplete = ''
    } elseif ($Rest.Count -gt 0) {
        $ToComplete = $Rest[-1]
        $Rest = @($Rest | Select-Object -SkipLast 1)
    } else {
        $ToComplete = ''
    }
    # Older PowerShell drops empty arguments to native programs.
    if ($ToComplete -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') {
        $ToComplete = '""'
    }

    $Out = @(& $Program __completeNoDesc @Rest $ToComplete 2>$null)
    $Directive = 1
    if ($Out.Count -gt 0 -and $Out[-1] -match '^:(\d+)$') {
        $Directive = [int]$Matches[1]
        $Out = @($Out | Select-Object -SkipLast 1)
    }
    if (($Directive -band 1) -ne 0) {
        return ''
    }
    $Candidates = @($Out | Where-Object { $_ -ne '' -and $_.StartsWith($WordToComplete) })
    if (($Directive -band 32) -eq 0) {
        $Candidates = @($Candidates | Sort-Object)
    }
    if ($Candidates.Count -eq 0) {
        if (($Directive -band 4) -ne 0) {
            # An empty result would let PowerShell complete file names.
            return ''
        }
        return
    }
    foreach ($Candidate in $Candidates) {
        $Text = $Candidate
        if (($Directive -band 2) -eq 0) {
            $Text = "$Candidate "
        }
        [System.Management.Automation.CompletionResult]::new($Text, $Candidate, 'ParameterValue', $Candidate)
    }
}
)SCRIPT";

// Shell identifiers allow fewer characters than program names.
std::string identifier(const std::string& name) {
  // The result has as many bytes as the name, since each unsuitable byte becomes one underscore:
  // "my-tool.v2" turns into "my_tool_v2". An empty name stays empty. A leading digit is kept,
  // which works because the templates put at least one underscore before @FUNC@ wherever it names
  // a function or variable.
  std::string id = name;
  for (char& c : id) {
    // Spelling out the ASCII ranges keeps the result independent of the locale and avoids passing
    // negative char values to the isalnum family. Each byte of a multi-byte UTF-8 character falls
    // outside these ranges and is replaced separately.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok)
      c = '_';
  }
  return id;
}

// Expands a template in one pass from left to right. For a root named "my-app",
// "__@FUNC@_complete" becomes "__my_app_complete" and "@PROG@" becomes "my-app". Only the template
// is scanned, not the text already written, so a placeholder that happened to appear in an
// inserted value would not be expanded again. Of the four templates only the fish one contains
// @REQUEST@; the other three spell out their request command, and for them the request argument
// has no effect.
std::string fill(std::string_view tmpl, Command& root, std::string_view request) {
  const std::string prog = root.Name();
  // Derived once, so every place in a script gets the same identifier. The scripts depend on that:
  // bash, for example, defines the function in one place and names it again in its "complete -F"
  // line.
  const std::string func = identifier(prog);
  std::string out;
  // The extra 256 bytes are only room for names longer than their placeholders. If they do not
  // suffice, the string grows as usual.
  out.reserve(tmpl.size() + 256);
  // The loop header has no increment because each branch moves i by what it consumed: the whole
  // placeholder or a single character. A new branch must advance i too, or the loop never ends.
  for (size_t i = 0; i < tmpl.size();) {
    std::string_view rest = tmpl.substr(i);
    // Near the end of the template substr returns fewer than six characters, so the comparison
    // simply fails and nothing is read past the end. The count here and the step added to i must
    // both equal the length of the placeholder.
    if (rest.substr(0, 6) == "@PROG@") {
      out += prog;
      i += 6;
    } else if (rest.substr(0, 6) == "@FUNC@") {
      out += func;
      i += 6;
    } else if (rest.substr(0, 9) == "@REQUEST@") {
      out += request;
      i += 9;
    } else {
      // Script text full of other '@' signs, such as "${words[@]}" in bash or "@Rest" in
      // PowerShell, lands here and is copied unchanged. Only the three exact placeholders are
      // special, so new script code must not contain them by accident.
      out += tmpl[i++];
    }
  }
  return out;
}

// Shared last step of the four generators. The script is complete in memory before the first byte
// is written, so an error here always concerns the stream and not the template.
Error write(std::ostream& out, const std::string& text) {
  out << text;
  // A buffered stream may accept the text and fail only when the buffer is passed on, for instance
  // on a full disk. Flushing before the test below makes such a failure visible to the caller.
  out.flush();
  // The stream state is sticky: a stream that had already failed before the call writes nothing
  // and is reported here as well.
  if (!out)
    return Error("write failed");
  return Error();
}

}  // namespace

// The bash script compares whole output lines with the typed word and inserts them, so a tab and
// description after a candidate would end up on the command line. Hence it must use the variant
// without descriptions.
Error GenBashCompletion(Command& root, std::ostream& out) {
  return write(out, fill(kBashScript, root, kCompleteNoDescCmdName));
}

// The zsh script splits each line at its first tab into word and description, so it asks the
// variant that prints both. Lines without a tab still work and get an empty description.
Error GenZshCompletion(Command& root, std::ostream& out) {
  return write(out, fill(kZshScript, root, kCompleteCmdName));
}

// The one generator where the caller chooses the variant. The choice is fixed in the generated
// text through @REQUEST@, so switching descriptions on or off later means generating and loading
// the script again.
Error GenFishCompletion(Command& root, std::ostream& out, bool includeDesc) {
  return write(out,
               fill(kFishScript, root, includeDesc ? kCompleteCmdName : kCompleteNoDescCmdName));
}

// Each output line is used unsplit as inserted text, list entry and tooltip, which is why this
// script needs the request without descriptions.
Error GenPowerShellCompletion(Command& root, std::ostream& out) {
  return write(out, fill(kPowerShellScript, root, kCompleteNoDescCmdName));
}

}  // namespace kedo::cli
