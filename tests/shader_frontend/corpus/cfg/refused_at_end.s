  s_branch End                      // 0x0 -> 0x8
  s_endpgm                          // 0x4
End:
