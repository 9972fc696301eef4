@ Firmware calls: HVC or SMC with the function id in r0 and up to three
@ arguments in r1-r3; the firmware's answer comes back in r0.
    .syntax unified
    .arm
    .arch_extension virt
    .arch_extension sec
    .text

    .global arm_smccc_hvc
    .type arm_smccc_hvc,%function
arm_smccc_hvc:
    push    {r4-r7, lr}
    hvc     #0
    pop     {r4-r7, pc}
    .size arm_smccc_hvc, .-arm_smccc_hvc

    .global arm_smccc_smc
    .type arm_smccc_smc,%function
arm_smccc_smc:
    push    {r4-r7, lr}
    smc     #0
    pop     {r4-r7, pc}
    .size arm_smccc_smc, .-arm_smccc_smc

    .global arch_halt
    .type arch_halt,%function
arch_halt:
    cpsid   if
1:  wfi
    b       1b
    .size arch_halt, .-arch_halt
