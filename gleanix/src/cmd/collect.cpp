// The collect command.
