void _start(void){}
