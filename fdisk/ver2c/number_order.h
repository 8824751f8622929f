#pragma once

// The three orders in which partitions of a disk are numbered (0, 1, 2). The
// classic disk model names the values; the engine only indexes by them.

enum number_order : unsigned int;
