#pragma once

// Forward declarations of the file and directory interfaces.

class file_object;
class i_file;
class o_file;
class sized_file;
class raccess_file;
class si_file;
class ri_file;
class ro_file;
class rio_file;
class file_identifier;
class the_identifier;
class i_dir;
class si_dir;
class ri_dir;
class o_dir;
class ro_dir;
class rio_dir;
class nocache_dir;
class posix_dir;
class posix_file;
struct ioctl_argument;
struct file_access_internals;
enum file_type : unsigned int;
