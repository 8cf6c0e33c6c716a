NUBO modem command file
=======================

NUBO reads this file from the current directory in log mode. It looks for
two tagged lines and takes the third word of each as a modem command:

  - the link diagnostics command, always sent; its answer gives the values
    of the labels at the top of NUBO.CFG;
  - the fast diagnostics command, sent only when the link answer shows a
    high-speed connection (19200, 21600, 24000, 26400, 28800 or 31200
    anywhere in it); its answer gives the labels after the VFast line.

A tagged line starts with the tag, one blank or tab, and the command. The
command is a single word without blanks, for example AT&V1 or ATI6. The
comparison is exact: the tag must be written as below, brackets and case
included, and be followed by a blank or a tab. Every other line of this
file, like this text, is ignored. Do not write the tags in a comment.

If a tag appears twice, the later line wins. Without a link diagnostics
line NUBO sends a carriage return alone.

These two commands fit a generic high-speed modem: the first shows the
diagnostics of the last connection, the second the line (signal) details.
Look up the diagnostics commands of your modem in its manual.

[Link diag] AT&V1
[Fast diag] AT&V2
