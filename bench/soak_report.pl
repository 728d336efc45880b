#!/usr/bin/env perl
# The table of bench/soak, from the run's directory: soak_report.pl WORK END_MS
#
# A probe's outcome is counted in the window of the fault during which it ended
# (from the fault's start to the next fault's, "none" before the first):
#   whole   every byte came back, equal
#   reset   the tunnel ended with a reset: the program learnt of it; the bytes
#           it had written and not got back are "outstanding"
#   cut     a clean end before the stream was whole: those bytes are lost
#   corrupt a byte came back wrong: everything from it on is lost
#   stalled the probe's own time limit passed
# resume: from the end of the fault until every steady tunnel delivered again.
use strict;
use warnings;

my ($work, $end_ms) = @ARGV;
my $t0;

sub slurp {
  my ($f) = @_;
  open(my $h, '<', $f) or return ();
  my @l = <$h>;
  close $h;
  chomp @l;
  return @l;
}
sub kv {
  my %h;
  for (split /\s+/, $_[0]) { $h{$1} = $2 if /^([a-z_]+)=(.*)$/; }
  return \%h;
}

my @faults;
for (slurp("$work/faults")) {
  my ($n, $s, $e) = split;
  push @faults, { name => $n, s => $s, e => $e };
}
my @samples = map { [split] } slurp("$work/samples");
$t0 = @samples ? $samples[0][0] : ($faults[0] ? $faults[0]{s} : $end_ms);
for (slurp("$work/srv.out")) { if (/^(\d+) /) { $t0 = $1 if $1 < $t0; last; } }

sub window_of {
  my ($t) = @_;
  my $w = -1;
  for my $i (0 .. $#faults) { $w = $i if $t >= $faults[$i]{s}; }
  return $w;
}

my @tunnels = qw(steady1 steady2 steady3 bursty1 bursty2 idle1 idle2 churn);
my (%win, %progress);
my $lost_total = 0;
my @problems;
for my $t (@tunnels) {
  my (%last, %result);
  for (slurp("$work/$t.out")) {
    my ($n, $rest) = /^(\d+) (.*)$/ or next;
    if ($rest =~ /^progress /) {
      my $k = kv($rest);
      push @{$progress{$t}}, [$k->{t_ms}, $n, $k->{received}];
      $last{$n} = $k->{t_ms};
    } elsif ($rest =~ /^result=/) {
      $result{$n} = kv($rest);
    }
  }
  for my $n (sort { $a <=> $b } keys %last, grep { !exists $last{$_} } keys %result) {
    my $r = $result{$n};
    my $when = $r && $r->{t_ms} ? $r->{t_ms} : $last{$n} // $end_ms;
    my $w = window_of($when);
    my $o = $win{$w} //= { whole => 0, reset => 0, cut => 0, corrupt => 0, stalled => 0,
                           refused => 0, unfinished => 0, lost => 0, outstanding => 0 };
    if (!$r) { $o->{unfinished}++; next; }
    if (($r->{result} // '') eq 'connect-failed') { $o->{refused}++; next; }
    my $written = $r->{written} // 0;
    my $got = $r->{bytes_received} // 0;
    my $end = $r->{end} // '';
    my $bad = $r->{first_bad} // -1;
    my $what;
    if ($r->{result} eq 'ok') {
      $o->{whole}++;
      next;
    } elsif ($bad >= 0) {
      $what = 'corrupt';
      $o->{lost} += $written - $bad;
    } elsif ($end eq 'reset') {
      $what = 'reset';
      $o->{outstanding} += $written - $got;
    } elsif ($end eq 'eof' && $w >= 0 && $faults[$w]{name} eq 'client'
             && $when - $faults[$w]{s} < 5000) {
      # The killed host's kernel ended its sockets: with nothing unread a
      # FIN, not a reset. The program learnt of the end all the same.
      $what = 'reset';
      $o->{outstanding} += $written - $got;
      $o->{killed}++;
    } elsif ($end eq 'eof') {
      $what = 'cut';
      $o->{lost} += $written - $got;
    } elsif ($end eq 'timeout') {
      $what = 'stalled';
      $o->{outstanding} += $written - $got;
    } else {
      $what = 'whole';  # the stream came back whole; only a round trip failed
      push @problems, sprintf("%s probe %d at %.1f s: stream whole, %d of the round trips",
                              $t, $n, ($when - $t0) / 1000, $r->{pings} // 0);
    }
    $o->{$what}++;
    push @problems, sprintf("%s probe %d at %.1f s: %s, written %d, received %d%s", $t, $n,
                            ($when - $t0) / 1000, $what, $written, $got,
                            $bad >= 0 ? ", first wrong byte at $bad" : '')
      unless $what eq 'whole';
  }
}

# The stand-in's mid-stream close: what it wrote must have arrived, then a clean end.
my %close;
if (-e "$work/close.echo") {
  my ($e) = slurp("$work/close.echo");
  my ($p) = grep { /^result=/ } slurp("$work/close.probe.out");
  my $k = kv($e // '');
  my $r = kv($p // '');
  $close{written} = $k->{written} // 0;
  $close{received} = $r->{bytes_received} // 0;
  $close{end} = $r->{end} // 'none';
  $close{equal} = ($k->{crc_written} // 'x') eq ($r->{crc_received} // 'y')
                  && $close{written} == $close{received};
  $close{lost} = $close{equal} ? 0 : ($close{written} - $close{received});
  $close{lost} = $close{written} if !$close{equal} && $close{lost} <= 0;
}

# Resume: per steady tunnel, the first progress sample after the fault's end
# whose total received (over its probes) is above the last one before it.
sub resume_ms {
  my ($e) = @_;
  my $worst = 0;
  for my $t (qw(steady1 steady2 steady3)) {
    my (%max, $before, $after);
    for my $p (@{$progress{$t} // []}) {
      my ($tm, $n, $got) = @$p;
      $max{$n} = $got if !defined $max{$n} || $got > $max{$n};
      my $sum = 0;
      $sum += $_ for values %max;
      if ($tm <= $e) { $before = $sum; next; }
      $before //= 0;
      if ($sum > $before) { $after = $tm; last; }
    }
    return -1 unless defined $after;
    $worst = $after - $e if $after - $e > $worst;
  }
  return $worst;
}

printf "\nsoak: %.1f min, %d faults, tunnels: %s\n\n", ($end_ms - $t0) / 60000, scalar @faults,
  join(' ', @tunnels);
print "| fault | at s | lasted s | whole | reset | cut | corrupt | stalled | refused | bytes lost | bytes outstanding in resets | resume s |\n";
print "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
for my $w (-1 .. $#faults) {
  my $o = $win{$w} // { map { $_ => 0 } qw(whole reset cut corrupt stalled refused lost outstanding) };
  my ($name, $at, $lasted, $resume) = ('none (before the first)', '-', '-', '-');
  my $lost = $o->{lost};
  if ($w >= 0) {
    my $f = $faults[$w];
    ($name, $at, $lasted) = ($f->{name}, sprintf('%.0f', ($f->{s} - $t0) / 1000),
                             sprintf('%.1f', ($f->{e} - $f->{s}) / 1000));
    my $r = resume_ms($f->{e});
    $resume = $r < 0 ? 'never' : sprintf('%.1f', $r / 1000);
    if ($f->{name} eq 'close' && %close) {
      $lost += $close{lost};
      $name = sprintf('close (stand-in wrote %d, probe got %d, %s%s)', $close{written},
                      $close{received}, $close{end}, $close{equal} ? ', equal' : ', NOT equal');
    }
  }
  $lost_total += $lost;
  printf "| %s | %s | %s | %d | %d | %d | %d | %d | %d | %d | %d | %s |\n", $name, $at, $lasted,
    $o->{whole}, $o->{reset}, $o->{cut}, $o->{corrupt}, $o->{stalled}, $o->{refused}, $lost,
    $o->{outstanding}, $resume;
}

# Samples: per host process (the client's restarts are separate rows), from
# the first sample 60 s into the run (or its start) to the last.
my %by;
for my $s (@samples) {
  my ($tm, $who, $pid, $rss, $fds, $thr, $cpu) = @$s;
  next unless defined $cpu;
  push @{$by{"$who $pid"}}, $s;
}
for my $w (0 .. $#faults) {
  next unless $faults[$w]{name} eq 'client' && $win{$w} && $win{$w}{killed};
  printf "\nclient: %d of its resets are the ends the killed host's kernel gave its sockets\n",
    $win{$w}{killed};
}
print "\n| host (pid) | samples | span s | RSS kB first -> last (max) | descriptors | threads | CPU % |\n";
print "|---|---|---|---|---|---|---|\n";
for my $k (sort keys %by) {
  my @l = @{$by{$k}};
  my @w = grep { $_->[0] - $l[0][0] >= 60000 } @l;
  @w = @l if @w < 2;
  my ($f, $z) = ($w[0], $w[-1]);
  my %mx;
  for my $s (@w) { for my $i (3 .. 5) { $mx{$i} = $s->[$i] if !defined $mx{$i} || $s->[$i] > $mx{$i}; } }
  my $span = ($z->[0] - $f->[0]) / 1000;
  printf "| %s | %d | %.0f | %d -> %d (%d) | %d -> %d (%d) | %d -> %d (%d) | %.1f |\n", $k,
    scalar @w, $span, $f->[3], $z->[3], $mx{3}, $f->[4], $z->[4], $mx{4}, $f->[5], $z->[5], $mx{5},
    $span > 0 ? ($z->[6] - $f->[6]) / $span : 0;
}

print "\nhost events (s into the run):\n";
for my $who (qw(srv cli)) {
  for (slurp("$work/$who.out")) {
    my ($tm, $rest) = /^(\d+) (.*)$/ or next;
    next unless $rest =~ /^event=(status|lost|login |relogin|machine|stop|logoff)/
                || $rest =~ /^status=/;
    printf "  %7.1f %s %s\n", ($tm - $t0) / 1000, $who, $rest;
  }
}
print "\nproblems:\n", map { "  $_\n" } @problems if @problems;
print "\nlost_total=$lost_total\n";
