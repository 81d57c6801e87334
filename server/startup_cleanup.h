// What a killed run may have left behind, removed once at start before any
// module writes a file: the temporary files of interrupted atomic writes in
// the base and the configuration directory.
#pragma once

// Reads the main file for the two directories ("-config" applied) and
// removes the left-over temporary files there, one log line each.
void Remove_Leftover_Temp_Files();
