#pragma once

// The three orders in which partitions of a disk are numbered.

enum number_order : int {
  number_order_0 = 0,
  number_order_1 = 1,
  number_order_2 = 2,
};
