# Run by cpack (CPACK_POST_BUILD_SCRIPTS) on the package it has made. A .deb is an ar archive
# (debian-binary, control.tar.gz, data.tar.gz) whose member headers carry the modes of the files
# cpack wrote them from, which follow the umask of the run: each is written 100644 here, as
# dpkg-deb writes them, so that the package's bytes do not depend on the umask. perl is part of
# every Debian system (perl-base is essential).
set(rewrite [=[
open(my $f, "+<:raw", $ARGV[0]) or die "cannot open $ARGV[0]: $!\n";
my $magic;
read($f, $magic, 8) == 8 && $magic eq "!<arch>\n" or die "$ARGV[0] is no ar archive\n";
# Each member: a 60-byte header (name 16, time 12, owner 6, group 6, mode 8, size 10, "`\n"),
# then its data, padded to an even length.
while (read($f, my $header, 60) == 60) {
  my $size = substr($header, 48, 10);
  $size =~ /^[0-9]+ *$/ && substr($header, 58, 2) eq "`\n" or die "bad member header\n";
  seek($f, -20, 1) && print {$f} sprintf("%-8s", "100644") or die "cannot write: $!\n";
  seek($f, 12 + $size + $size % 2, 1) or die "cannot seek: $!\n";
}
close($f) or die "cannot write: $!\n";
]=])
foreach(deb ${CPACK_PACKAGE_FILES})
  execute_process(COMMAND perl -e "${rewrite}" "${deb}" RESULT_VARIABLE failed
                  ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "Cannot set the modes of the members of ${deb}: ${failed} ${why}")
  endif()
endforeach()
