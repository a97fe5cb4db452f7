#!/usr/bin/perl
# Applies a list of substitutions to every line of a file, rewriting it in place.
#
#   replace_strings.pl [-nb] [-nq] -S SUBSTITUTIONS_FILE -f FILE
#
#   -S  file with one substitution per line: s/PATTERN/REPLACEMENT/FLAGS
#       (a "/" inside PATTERN or REPLACEMENT is written "\/"; FLAGS from g, i, m, s, x)
#   -f  file to rewrite
#   -nb do not keep the original as FILE.bak
#   -nq do not print how many lines changed
#
# The substitutions are data, never code: patterns are compiled as regular expressions
# (embedded code blocks are refused) and replacements are expanded as templates in which
# $1, ${1}, \1, $& and $+{name} insert what the pattern matched, and \n, \t, \r, \\ and \/
# stand for their characters.
use strict;
use warnings;
use Encode qw(decode encode FB_CROAK);
use File::Basename qw(dirname basename);
use File::Temp qw(tempfile);

my ($substitutions_file, $target, $keep_backup, $summary) = (undef, undef, 1, 1);
while (@ARGV) {
    my $arg = shift @ARGV;
    if    ($arg eq '-S')  { $substitutions_file = shift @ARGV; }
    elsif ($arg eq '-f')  { $target = shift @ARGV; }
    elsif ($arg eq '-nb') { $keep_backup = 0; }
    elsif ($arg eq '-nq') { $summary = 0; }
    else                  { die "replace_strings.pl: unknown argument '$arg'\n"; }
}
die "usage: replace_strings.pl [-nb] [-nq] -S SUBSTITUTIONS_FILE -f FILE\n"
    unless defined $substitutions_file && defined $target;

# Splits "s/PATTERN/REPLACEMENT/FLAGS" at its unescaped slashes.
sub parse_substitution {
    my ($line) = @_;
    die "replace_strings.pl: not a substitution: $line\n" unless $line =~ m{\As/(.*)/([a-z]*)\z}s;
    my ($body, $flags) = ($1, $2);
    die "replace_strings.pl: unsupported flags '$flags' in: $line\n" if $flags =~ /[^gimsx]/;
    my ($pattern, $replacement) = $body =~ m{\A((?:[^\\/]|\\.)*)/(.*)\z}s
        or die "replace_strings.pl: no replacement in: $line\n";
    $pattern =~ s{\\/}{/}g;
    my $modifiers = join '', grep { index($flags, $_) >= 0 } qw(i m s x);
    my $regex = eval { no re 'eval'; $modifiers ? qr/(?$modifiers)$pattern/ : qr/$pattern/ };
    die "replace_strings.pl: invalid pattern '$pattern': $@" unless defined $regex;
    return { regex => $regex, template => $replacement, global => index($flags, 'g') >= 0 };
}

# The replacement of one match: template references filled from the current match.
sub expand {
    my ($template) = @_;
    my @groups = ($&, @{^CAPTURE});
    my %named = %+;
    my $group = sub { my $v = $groups[$_[0]]; defined $v ? $v : '' };
    $template =~ s{
        \$\{(\d+)\} | \$(\d+) | \\(\d+) | \$& | \$\+\{(\w+)\} | \\([ntr\\/]) | \\(.)
    }{
        defined $1 ? $group->($1)
      : defined $2 ? $group->($2)
      : defined $3 ? $group->($3)
      : defined $4 ? (defined $named{$4} ? $named{$4} : '')
      : defined $5 ? { n => "\n", t => "\t", r => "\r", '\\' => '\\', '/' => '/' }->{$5}
      : defined $6 ? $6
      : $group->(0)
    }gexs;
    return $template;
}

sub decode_text {
    my ($bytes) = @_;
    my $copy = $bytes;
    my $text = eval { decode('UTF-8', $copy, FB_CROAK) };
    return defined $text ? ($text, 1) : ($bytes, 0);
}

open(my $list, '<:raw', $substitutions_file) or die "replace_strings.pl: cannot read $substitutions_file: $!\n";
my @rules;
while (my $line = <$list>) {
    $line =~ s/\r?\n\z//;
    next if $line eq '';
    my ($text) = decode_text($line);
    push @rules, parse_substitution($text);
}
close $list;

open(my $in, '<:raw', $target) or die "replace_strings.pl: cannot read $target: $!\n";
my @stat = stat $in;
my ($out, $temp) = tempfile('.' . basename($target) . '.XXXXXX', DIR => dirname($target));
binmode $out, ':raw';
my $changed = 0;
while (my $raw = <$in>) {
    my ($line, $is_text) = decode_text($raw);
    my $before = $line;
    for my $rule (@rules) {
        my $regex = $rule->{regex};
        my $template = $rule->{template};
        if ($rule->{global}) { $line =~ s/$regex/expand($template)/ge; }
        else                 { $line =~ s/$regex/expand($template)/e; }
    }
    $changed++ if $line ne $before;
    print {$out} ($is_text ? encode('UTF-8', $line) : $line) or die "replace_strings.pl: cannot write: $!\n";
}
close $in;
close $out or die "replace_strings.pl: cannot write: $!\n";
chmod $stat[2] & 07777, $temp;
if ($keep_backup) {
    rename $target, "$target.bak" or die "replace_strings.pl: cannot keep a backup of $target: $!\n";
}
rename $temp, $target or die "replace_strings.pl: cannot replace $target: $!\n";
print "$changed lines changed in $target\n" if $summary;
