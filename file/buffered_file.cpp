#include "file/buffered_file.h"

template class buf_ifile<char>;
template class buf_ifile<unsigned char>;
template class buf_ifile<unsigned short>;
